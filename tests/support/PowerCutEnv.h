// A test double that simulates a power cut: it forwards every call to
// another Env and keeps, for the files of one folder, what has reached the
// disk: per file, its bytes as of its last Flush and the writes and size
// changes made since; per folder, its names as of its last SyncFolder and
// the creates, deletes and renames made since. At a chosen sync point (the
// n-th Flush or SyncFolder, counted from Start) the power is cut: each
// write, size change, create, delete and rename that had not reached the
// disk is kept or lost at random (seeded), as a disk may keep any of them.
// The operation under test runs on to its end on the real files; Apply then
// writes the folder as the disk held it at the cut.
//
// Flush and SyncFolder are counted but not made: nothing here needs the
// real disk.
//
// Thread safety: one thread; the operation under test and Apply run on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace zt::platform {

class PowerCutEnv : public EnvWrapper {
 public:
  PowerCutEnv(Env* target, std::string folder, uint32_t seed);
  ~PowerCutEnv() override;

  // Takes every file of the folder as on the disk, and counts sync points
  // from here. cutAt: the sync point before which the power goes (0: never;
  // past the last one: at Apply).
  // REQUIRES: no file of the folder is open.
  void Start(uint64_t cutAt);
  // Sync points met since Start.
  uint64_t SyncPoints() const { return syncs_; }
  // Whether the power has been cut.
  bool Cut() const { return cut_; }
  // Cuts the power now when it was not cut yet, then writes the folder as
  // the disk held it at the cut. REQUIRES: every file of the folder closed.
  void Apply();

  Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                 Disposition disposition, std::unique_ptr<File>* file) override;
  Error DeleteFile(const std::string& name) override;
  Error RenameFile(const std::string& from, const std::string& to) override;
  Error SyncFolder(const std::string& name) override;

  // Called by the files it hands out.
  struct Change {
    uint64_t offset = 0;            // a write's offset, or a size change's length
    std::vector<uint8_t> bytes;     // a write's bytes; empty for a size change
    bool resize = false;
  };
  void Changed(int node, Change change);
  void Flushed(int node);
  bool Tracked(int node) const { return node >= 0 && !cut_; }

 private:
  struct Node {
    std::vector<uint8_t> durable;  // as of the last flush
    std::vector<Change> pending;   // since then
  };
  struct NameChange {
    enum Kind { kCreate, kDelete, kRename } kind;
    std::string name;  // created, deleted, or renamed from
    std::string to;
    int node = -1;
  };

  bool InFolder(const std::string& name) const;
  std::string Leaf(const std::string& name) const;
  // Counts a sync point; true when the power goes before it.
  bool SyncPoint();
  void CutNow();

  std::string folder_;
  std::mt19937 random_;
  uint64_t cutAt_ = 0;
  uint64_t syncs_ = 0;
  bool cut_ = false;
  std::vector<Node> nodes_;
  std::map<std::string, int> durableNames_;  // as of the last folder sync
  std::map<std::string, int> names_;         // now
  std::vector<NameChange> pendingNames_;
  std::map<std::string, std::vector<uint8_t>> afterCut_;
};

}  // namespace zt::platform
