// Field types, key kinds and key options: the vocabulary of the catalogue.
//
// A record is the fields' values in catalogue order, packed; each field takes
// unit size x count bytes. The fixed-size types (3, 11, 12, 13, 14, 15, 18)
// always have count 1, so their unit size is their whole size.
#pragma once

#include <cstdint>

namespace zt {

// Field type codes.
constexpr int32_t TYPE_CHARACTER = 0;   // bytes
constexpr int32_t TYPE_SHORT_RAW = 1;   // 16-bit, bytewise order
constexpr int32_t TYPE_LONG_RAW = 2;    // 32-bit, bytewise order
constexpr int32_t TYPE_REC_INFO = 3;    // status byte, bit 0 = deleted
constexpr int32_t TYPE_STRING = 4;      // NUL-terminated text
constexpr int32_t TYPE_LONG = 5;        // signed 32-bit, numeric order
constexpr int32_t TYPE_SHORT = 6;       // signed 16-bit, numeric order
constexpr int32_t TYPE_LONG_TEXT = 7;   // signed 32-bit, by decimal text
constexpr int32_t TYPE_SHORT_TEXT = 8;  // signed 16-bit, by decimal text
constexpr int32_t TYPE_LONG_RTEXT = 9;  // signed 32-bit, by reversed text
constexpr int32_t TYPE_SHORT_RTEXT = 10;
constexpr int32_t TYPE_DATE = 11;       // nine 16-bit numbers
constexpr int32_t TYPE_REC_INFO_EX = 12;  // status byte, 32-bit serial, byte
constexpr int32_t TYPE_LIST = 13;       // list anchor
constexpr int32_t TYPE_TIME = 14;       // packed date: year16, month8, day8
constexpr int32_t TYPE_LINK = 15;       // list link of a child record
constexpr int32_t TYPE_LONG_DESC = 16;  // signed 32-bit, descending
constexpr int32_t TYPE_BYTE = 17;
constexpr int32_t TYPE_DATE_TIME = 18;  // nine 16-bit numbers
constexpr int32_t TYPE_ISTRING = 19;    // text, case-insensitive order
constexpr int32_t TYPE_INT64_RAW = 20;  // 64-bit, bytewise order
constexpr int32_t TYPE_INT64 = 21;      // signed 64-bit, numeric order
constexpr int32_t TYPE_DOUBLE = 22;     // IEEE double, bytewise order
constexpr int32_t TYPE_WSTRING = 23;    // 16-bit text
constexpr int32_t TYPE_IWSTRING = 24;   // 16-bit text, case-insensitive
constexpr int32_t TYPE_COUNT = 25;

// The text types: 8-bit (4, 19) and 16-bit (23, 24), each ended by a zero.
constexpr bool IsTextType(int32_t type) {
  return type == TYPE_STRING || type == TYPE_ISTRING;
}
constexpr bool IsWideTextType(int32_t type) {
  return type == TYPE_WSTRING || type == TYPE_IWSTRING;
}

// Sizes of the fixed-size types.
constexpr int32_t DATE_SIZE = 18;
constexpr int32_t REC_INFO_EX_SIZE = 6;
constexpr int32_t LIST_SIZE = 12;
constexpr int32_t TIME_SIZE = 4;
constexpr int32_t LINK_SIZE = 20;

// The value of a list link (type 15), the first field of a list child's
// record (keys/Dblist.h keeps the chains).
constexpr int32_t LINK_PARENT_RECORD_AT = 0;
constexpr int32_t LINK_NEXT_ENTRY_AT = 4;
constexpr int32_t LINK_PREV_ENTRY_AT = 8;
constexpr int32_t LINK_STAMP_AT = 12;
constexpr int32_t LINK_PARENT_SERIAL_AT = 16;
constexpr int32_t LINK_BYTES = 20;

// True for the types whose size is fixed (their count must be 1).
constexpr bool IsFixedSizeType(int32_t type) {
  return type == TYPE_REC_INFO || type == TYPE_DATE || type == TYPE_REC_INFO_EX ||
         type == TYPE_LIST || type == TYPE_TIME || type == TYPE_LINK ||
         type == TYPE_DATE_TIME;
}

// Bytes per unit of a type; 0 for an unknown code.
constexpr int32_t UnitSize(int32_t type) {
  constexpr int32_t kSizes[TYPE_COUNT] = {
      1, 2, 4, 1, 1, 4, 2, 4, 2, 4, 2, 18, 6, 12, 4, 20, 4, 1, 18, 1, 8, 8, 8, 2, 2};
  return type >= 0 && type < TYPE_COUNT ? kSizes[type] : 0;
}

// The type's name, or "" for 23, 24 and unknown codes.
const char* TypeName(int32_t type);

// Key kinds: the low 7 bits of the kind word.
constexpr uint32_t KIND_MASK = 0x7f;
constexpr uint32_t KIND_NONE = 0;
constexpr uint32_t KIND_TREE = 1;
constexpr uint32_t KIND_HASH = 2;
constexpr uint32_t KIND_LIST = 3;

// Options in the kind word.
constexpr uint32_t KEY_UNIQUE = 0x80;
constexpr uint32_t KEY_NOT_NULL = 0x100;
constexpr uint32_t KEY_WIDE_HEADER = 0x200;
constexpr uint32_t KEY_SKIP_NULL = 0x400;
constexpr uint32_t LOG_SKIP_EMPTY = 0x800;
constexpr uint32_t LOG_EXCLUDE = 0x1000;

constexpr uint32_t KeyKind(uint32_t kind) { return kind & KIND_MASK; }

// Key commands, understood by tree keys, hash keys, list order and
// record-number order.
constexpr int32_t KEY_EQUAL = 1;
constexpr int32_t KEY_GREATER = 2;
constexpr int32_t KEY_LESS = 3;
constexpr int32_t KEY_GREATER_EQUAL = 4;
constexpr int32_t KEY_LESS_EQUAL = 5;
constexpr int32_t KEY_NEXT = 6;
constexpr int32_t KEY_PREVIOUS = 7;
constexpr int32_t KEY_LAST = 8;
constexpr int32_t KEY_FIRST = 9;
constexpr int32_t KEY_NEXT_DUPLICATE = 10;
constexpr int32_t KEY_PREVIOUS_DUPLICATE = 11;
constexpr int32_t KEY_FIRST_DUPLICATE = 12;
constexpr int32_t KEY_LAST_DUPLICATE = 13;
constexpr int32_t KEY_NEXT_KEY = 14;
constexpr int32_t KEY_PREVIOUS_KEY = 15;
constexpr int32_t KEY_FIRST_KEY = 16;
constexpr int32_t KEY_LAST_KEY = 17;

// The bit of a GetRecord command word that restricts a key search to the
// entries of the parent's current record (list keys, keys/Dblist.h).
constexpr int32_t LIST_SEARCH_OF_PARENT = 0x2000;

// Bits of a list child's ListOptions (BindList, SetListInfo).
constexpr uint32_t LIST_ADD_AT_END = 0x01;
constexpr uint32_t LIST_ADD_AT_FRONT = 0x02;
constexpr uint32_t LIST_REUSE_FREED = 0x04;
constexpr uint32_t LIST_ANY_PARENT = 0x08;
constexpr uint32_t LIST_FOLLOW_PARENT = 0x10;
constexpr uint32_t LIST_KEEP_CHILD = 0x20;

// Record-read flags.
constexpr int32_t GET_WAIT = 0x01;             // wait for a locked record
constexpr int32_t GET_NO_RESTORE = 0x02;       // keep no position to restore
constexpr int32_t GET_READ_LOCKED = 0x04;      // read around another's lock
constexpr int32_t GET_LOCK = 0x08;             // lock the record reached
constexpr int32_t GET_UNLOCK_PREVIOUS = 0x10;  // release the previous lock
constexpr int32_t GET_BUSY_WAIT = 0x20;        // wait without pause or callback
constexpr int32_t GET_DELETED = 0x80;          // return deleted records too

}  // namespace zt
