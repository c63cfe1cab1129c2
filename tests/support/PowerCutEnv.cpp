/*
 * Keeps a model of one folder beside the real files, in which a file is a node, an index into
 * nodes_, and names are a separate map from leaf to node, so that bytes and names can be lost
 * independently. PowerCutFile reports its writes and size changes through Changed and its flushes
 * through Flushed, while opens, deletes and renames queue name changes. Flushes and folder syncs
 * pass through SyncPoint, which lets CutNow settle the outcome at the chosen moment; from then on
 * the model stands still. Start has to come before the operation, and Apply after it.
 */
#include "PowerCutEnv.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zt::platform {

namespace {

namespace fs = std::filesystem;

class PowerCutFile final : public File {
 public:
  // A node of -1 marks a file outside the folder or one opened after the cut: its calls are
  // forwarded but not recorded.
  PowerCutFile(PowerCutEnv* env, int node, std::unique_ptr<File> target)
      : env_(env), node_(node), target_(std::move(target)) {}

  Error Read(uint64_t offset, void* buffer, uint32_t n, uint32_t* done) override {
    return target_->Read(offset, buffer, n, done);
  }
  Error ReadUnguarded(uint64_t offset, void* buffer, uint32_t n, uint32_t* done) override {
    return target_->ReadUnguarded(offset, buffer, n, done);
  }
  Error Write(uint64_t offset, const void* buffer, uint32_t n, uint32_t* done) override {
    const Error e = target_->Write(offset, buffer, n, done);
    // This goes by *done and not by the error, so the part of a failed write that did reach the
    // file is recorded too.
    if (env_->Tracked(node_) && *done > 0) {
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      env_->Changed(node_, {offset, std::vector<uint8_t>(bytes, bytes + *done), false});
    }
    return e;
  }
  Error Size(uint64_t* size) override { return target_->Size(size); }
  Error SetSize(uint64_t length) override {
    const Error e = target_->SetSize(length);
    if (e == Error::kNone && env_->Tracked(node_)) env_->Changed(node_, {length, {}, true});
    return e;
  }
  Error Lock(uint64_t offset, uint64_t length) override { return target_->Lock(offset, length); }
  Error Unlock(uint64_t offset, uint64_t length) override {
    return target_->Unlock(offset, length);
  }
  Error Flush() override {
    env_->Flushed(node_);
    return Error::kNone;
  }
  Error Close() override { return target_->Close(); }

 private:
  PowerCutEnv* env_;
  int node_;
  std::unique_ptr<File> target_;
};

std::vector<uint8_t> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Apply(std::vector<uint8_t>* content, const PowerCutEnv::Change& change) {
  if (change.resize) {
    content->resize(change.offset);
    return;
  }
  const size_t end = change.offset + change.bytes.size();
  // A write can land beyond the end when an earlier one was lost; resize fills the gap with zeros.
  if (content->size() < end) content->resize(end);
  std::copy(change.bytes.begin(), change.bytes.end(), content->begin() + change.offset);
}

}  // namespace

PowerCutEnv::PowerCutEnv(Env* target, std::string folder, uint32_t seed)
    : EnvWrapper(target), folder_(std::move(folder)), random_(seed) {}

PowerCutEnv::~PowerCutEnv() = default;

void PowerCutEnv::Start(uint64_t cutAt) {
  cutAt_ = cutAt;
  syncs_ = 0;
  cut_ = false;
  nodes_.clear();
  names_.clear();
  pendingNames_.clear();
  afterCut_.clear();
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (!entry.is_regular_file()) continue;
    nodes_.push_back({ReadWhole(entry.path()), {}});
    names_[entry.path().filename().string()] = static_cast<int>(nodes_.size()) - 1;
  }
  durableNames_ = names_;
}

bool PowerCutEnv::InFolder(const std::string& name) const {
  const size_t cut = name.find_last_of("/\\");
  // The comparison is textual: for folder "t/db", "t/db/a" matches, but "t/db/sub/a" and
  // "./t/db/a" do not. The folder must be given without a trailing separator.
  return cut != std::string::npos && name.substr(0, cut) == folder_;
}

std::string PowerCutEnv::Leaf(const std::string& name) const {
  return name.substr(name.find_last_of("/\\") + 1);
}

bool PowerCutEnv::SyncPoint() {
  if (cut_) return true;
  ++syncs_;
  // The count is at least 1 here, so a cutAt_ of 0 never matches. At the cut itself the result is
  // already true, which keeps the caller from making that very sync durable.
  if (syncs_ == cutAt_) CutNow();
  return cut_;
}

void PowerCutEnv::Changed(int node, Change change) {
  nodes_[static_cast<size_t>(node)].pending.push_back(std::move(change));
}

void PowerCutEnv::Flushed(int node) {
  // SyncPoint runs first, so a flush of an untracked file still counts as a sync point.
  if (SyncPoint() || node < 0) return;
  Node& n = nodes_[static_cast<size_t>(node)];
  for (const Change& change : n.pending) platform::Apply(&n.durable, change);
  n.pending.clear();
}

Error PowerCutEnv::OpenFile(const std::string& name, uint32_t access, uint32_t share,
                            Disposition disposition, std::unique_ptr<File>* file) {
  const Error e = EnvWrapper::OpenFile(name, access, share, disposition, file);
  if (e != Error::kNone) return e;
  int node = -1;
  if (InFolder(name) && !cut_) {
    const std::string leaf = Leaf(name);
    const auto known = names_.find(leaf);
    if (known != names_.end()) {
      node = known->second;
      // Emptying an existing file is a pending change like any other, so its old bytes may come
      // back after a cut.
      if (disposition == Disposition::kCreateAlways) Changed(node, {0, {}, true});
    } else {
      nodes_.push_back({});
      node = static_cast<int>(nodes_.size()) - 1;
      names_[leaf] = node;
      pendingNames_.push_back({NameChange::kCreate, leaf, "", node});
    }
  }
  *file = std::make_unique<PowerCutFile>(this, node, std::move(*file));
  return e;
}

Error PowerCutEnv::DeleteFile(const std::string& name) {
  const Error e = EnvWrapper::DeleteFile(name);
  if (e == Error::kNone && InFolder(name) && !cut_) {
    // Only the name goes. The node stays in nodes_, since durableNames_ may still lead to it and
    // open files hold its index.
    names_.erase(Leaf(name));
    pendingNames_.push_back({NameChange::kDelete, Leaf(name), "", -1});
  }
  return e;
}

Error PowerCutEnv::RenameFile(const std::string& from, const std::string& to) {
  const Error e = EnvWrapper::RenameFile(from, to);
  if (e == Error::kNone && !cut_ && (InFolder(from) || InFolder(to))) {
    // Only renames inside the folder are modelled; the engine makes no other.
    const auto moved = names_.find(Leaf(from));
    if (InFolder(from) && InFolder(to) && moved != names_.end()) {
      // The node is read before erase, which invalidates the iterator.
      const int node = moved->second;
      names_.erase(moved);
      names_[Leaf(to)] = node;
      pendingNames_.push_back({NameChange::kRename, Leaf(from), Leaf(to), node});
    }
  }
  return e;
}

Error PowerCutEnv::SyncFolder(const std::string& name) {
  if (SyncPoint()) return Error::kNone;
  if (name == folder_) {
    durableNames_ = names_;
    pendingNames_.clear();
  }
  return Error::kNone;
}

void PowerCutEnv::CutNow() {
  cut_ = true;
  std::bernoulli_distribution keep(0.5);
  std::map<std::string, int> names = durableNames_;
  for (const NameChange& change : pendingNames_) {
    // Each change gets its own draw, in the order they were made, starting from the names of the
    // last folder sync.
    if (!keep(random_)) continue;
    if (change.kind == NameChange::kCreate) {
      names[change.name] = change.node;
    } else if (change.kind == NameChange::kDelete) {
      names.erase(change.name);
    } else if (const auto from = names.find(change.name); from != names.end()) {
      const int node = from->second;
      names.erase(from);
      names[change.to] = node;
    }
  }
  std::map<int, std::vector<uint8_t>> contents;
  for (const auto& [leaf, node] : names) {
    if (contents.count(node)) continue;
    std::vector<uint8_t> content = nodes_[static_cast<size_t>(node)].durable;
    for (const Change& change : nodes_[static_cast<size_t>(node)].pending) {
      // A later write can survive an earlier one: with 3 durable bytes and pending writes of 2
      // bytes at 3 and at 5, keeping just the second gives 7 bytes, with zeros at 3 and 4.
      if (keep(random_)) platform::Apply(&content, change);
    }
    contents[node] = std::move(content);
  }
  for (const auto& [leaf, node] : names) afterCut_[leaf] = contents[node];
}

void PowerCutEnv::Apply() {
  if (!cut_) CutNow();
  // The files are cleared first, so one whose name did not survive the cut, or that was created
  // after it, is gone.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (entry.is_regular_file()) fs::remove(entry.path());
  }
  for (const auto& [leaf, content] : afterCut_) {
    std::ofstream out(fs::path(folder_) / leaf, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
}

}  // namespace zt::platform
