// The list-write journal: what makes a change of a list (an entry linked,
// unlinked, freed or moved) all or nothing for a process that ends half
// way.
//
// A list change writes several words in two files: links and the free-list
// header in the child's list file, an anchor in the parent's record file.
// No order of those writes keeps a doubly linked list whole after every
// prefix (a link into the middle needs both neighbours changed), so each
// change is bracketed by a journal of what it overwrote: before every write
// the bytes it replaces are appended to the journal, and the journal goes
// once every write is done. A journal found with the child's writers' lock
// free belongs to a process that ended: its bytes are written back, last
// first, and the lists are exactly as before the change began.
//
// The journal is child path + ".lwj" (docs/list-keys.md gives its layout).
// Each record carries a checksum: a record cut short by the end of its
// process (whose write of the file therefore never happened) is ignored.
//
// Thread safety: one database object, one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Db.h"

namespace zt {

class TztDatabase;

constexpr char LIST_JOURNAL_EXTENSION[] = ".lwj";

// The file a journaled write goes to.
enum class ListFile : uint8_t { kChild = 0, kParent = 1 };

class ListJournal {
 public:
  ListJournal() = default;
  // A journal neither committed nor undone is undone (its process goes on,
  // so nobody else would).
  ~ListJournal();
  ListJournal(const ListJournal&) = delete;
  ListJournal& operator=(const ListJournal&) = delete;

  // Starts the journal of child, a bound list database whose writers' lock
  // (and its parent's) this process holds, and makes it child's ListWrites.
  // 0, or the create's or write's code (nothing written then).
  int32_t Begin(TztDatabase* child);
  // Appends the size bytes now at offset of file to the journal, then writes
  // bytes there. 0, or the failing code (the journal then holds everything
  // needed to undo what was written before).
  int32_t Write(ListFile file, uint64_t offset, const void* bytes, int32_t size);
  // Every write stands: the journal goes. 0 or the delete's code (the
  // journal then stays, and the next writer or open undoes the change).
  int32_t Commit();
  // Writes back what was overwritten, last first, and removes the journal.
  // 0 or the failing code (the journal then stays for the next writer).
  int32_t Undo();

 private:
  void Detach();

  TztDatabase* child_ = nullptr;
  Tztdb file_;
  std::string name_;
  uint32_t end_ = 0;  // where the next record goes
  // The records written so far, for an undo within the process.
  struct Saved {
    ListFile file;
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  std::vector<Saved> saved_;
};

// Undoes the change a process that ended left in child's journal, if
// any. lockHeld: the caller holds child's writers' lock; otherwise it is
// taken for the undo, and a journal whose lock another holder has (a
// writer at work) is left alone. A child opened read-only is undone
// through a handle of its own, so that readers never see half a change.
// 0 when there was nothing to do or the lists are back; the failing code
// otherwise (the journal then stays).
int32_t RecoverListWrites(TztDatabase* child, bool lockHeld);

}  // namespace zt
