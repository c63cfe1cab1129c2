// TztDatabaseField: one entry of a database's field catalogue.
//
// A field describes where its value sits in the record (RecordOffset,
// KeySize), what it holds (Type, Count) and what key it is (Kind, Dbtypes.h),
// and for a key field carries the key file and the key cursor. The members
// are public: the key, list and record code work on them directly.
//
// Ownership: the database object owns its fields. A field owns its key-file
// object and its two key buffers; Value and ListChild are not owned.
// Thread safety: used by the thread that uses its database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Db.h"

namespace zt {

class TztDatabase;

class TztDatabaseField {
 public:
  TztDatabaseField() = default;
  TztDatabaseField(const TztDatabaseField&) = delete;
  TztDatabaseField& operator=(const TztDatabaseField&) = delete;

  uint32_t Kind = 0;          // kind word: key kind in the low 7 bits, options above
  uint8_t* Value = nullptr;   // the field's current value: a caller's variable or
                              // a slice of the database's FieldStorage
  int32_t Type = 0;           // field type code
  int32_t Count = 0;          // number of units
  int32_t KeySize = 0;        // bytes in the record: unit size x count
  int32_t ListOrderField = 0; // list fields: child field that orders the list; 0 = none
  int32_t BufferSize = 0;     // size of NodeBuffer and SaveBuffer
  std::string Name;           // may be empty
  std::string ListName;       // list fields: the child database; empty otherwise
  int32_t ListOptions = 0;    // list fields: option bits of the list binding
  std::unique_ptr<Tztdb> KeyFile;  // the key file while the database is open
  int32_t Position = 0;       // key cursor: offset in the key file
  int32_t CurrentNode = 0;    // key cursor: current tree node
  int32_t HeaderSize = 0;     // hash key file header size
  int32_t RecordOffset = 0;   // offset of the field in the record
  int32_t BucketCount = 0;    // hash keys: number of table slots
  TztDatabase* ListChild = nullptr;  // list fields: the bound child database
  int32_t CursorState = 0;    // key cursor state
  int64_t ChainSteps = 0;     // key cursor: steps along the current chain,
                              // negative backward (a bound on loops)
  std::unique_ptr<uint8_t[]> NodeBuffer;  // key buffer of BufferSize bytes
  std::unique_ptr<uint8_t[]> SaveBuffer;  // second key buffer of BufferSize bytes
};

}  // namespace zt
