#include "Session.h"

#include <algorithm>
#include <memory>

#include "Log.h"
#include "base/Dbstatus.h"
#include "platform/Platform.h"
#include "remote/Dbwire.h"

namespace zt::server {

using namespace wire;

namespace {

// A read never answers more than a reply may hold.
constexpr int32_t kMaxReadCount = kMaxMessage - 4;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// "C:" or "C:x.txt": a drive, or a place relative to a drive's current
// folder, either of which lies outside the root.
bool StartsWithDrive(const std::string& part) {
  return part.size() >= 2 && part[1] == ':';
}

// Large reads leave in pieces of this size, each read straight into the
// reply buffer: the server holds one piece, not the whole reply. A read
// asking for more is first cut to what the file still holds, so that the
// count sent ahead of the pieces is one the file can fill. (Smaller reads
// skip that query: it takes the header lock for a moment.)
constexpr int32_t kReplyPiece = 64 * 1024;

// An open search: its window, and the names it reads while it builds the
// next one.
constexpr size_t kSearchHold = 2 * platform::kSearchWindowBytes;

}  // namespace

Session::Session(const Config& config, DatabaseTable& databases, BufferBudget* budget)
    : config_(config), budget_(budget), db_(databases) {}

void Session::Refusal(const std::string& what) const {
  Log(LogLevel::kNormal, what + " from " + peer_);
}

// Room for a search's window, taken at once or not at all: a search may be
// held for as long as the client likes, so it never waits for others.
bool Session::HoldSearch() {
  if (budget_ == nullptr) return true;
  if (search_ == nullptr) search_ = std::make_unique<BudgetLease>(*budget_);
  return search_->Hold(kSearchHold, std::chrono::steady_clock::now());
}

Session::~Session() = default;  // the members close their files and searches

bool Session::MapPath(const std::string& wirePath, std::string* local) const {
  if (wirePath.find('\0') != std::string::npos) return false;
  std::string out = config_.root;
  size_t i = 0;
  while (i <= wirePath.size()) {
    size_t end = i;
    while (end < wirePath.size() && !IsSeparator(wirePath[end])) ++end;
    std::string part = wirePath.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || StartsWithDrive(part)) return false;
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  // The engine would take such a name for a server of its own.
  if (IsRemoteAddress(out)) return false;
  *local = out;
  return true;
}

void Session::Handle(int32_t command, PayloadReader& in, ReplyWriter& out,
                     bool* close) {
  if (Logging(LogLevel::kDebug)) {
    Log(LogLevel::kDebug, "request " + std::to_string(command) + " from " + peer_);
  }
  if (command >= 100) {
    db_.Handle(*this, command, in, out, close);
  } else if (!HandleFile(command, in, out, close) &&
             !HandleDir(command, in, out)) {
    out.Clear();
  }
  // No reply means a command nobody knows, and a broken one a client that
  // must not read on: either way the connection is dropped.
  if (out.Size() == 0 && !out.Broken()) Refusal("dropped unknown command " + std::to_string(command));
  if (out.Size() == 0 || out.Broken()) *close = true;
}

bool Session::TwoWords(PayloadReader& in, int32_t* a, int32_t* b) const {
  return in.ReadLong(a) && in.ReadLong(b);
}

bool Session::HandleFile(int32_t command, PayloadReader& in, ReplyWriter& out,
                         bool* close) {
  int32_t a = 0, b = 0;
  switch (command) {
    case CMD_OPEN:
    case CMD_OPEN_MODE:
    case CMD_CREATE:
    case CMD_CREATE_MODE:
      OpenFile(command, in, out);
      return true;
    case CMD_READ:
      ReadFile(in, out);
      return true;
    case CMD_WRITE:
      WriteFile(in, out);
      return true;
    case CMD_CLOSE:
      out.Long(file_.Close());
      *close = true;
      return true;
    case CMD_SIZE:
      out.Long(file_.Size());
      return true;
    case CMD_LOCK:
      out.Long(TwoWords(in, &a, &b) ? file_.Lock(a, b) : DB_NOT_OPEN);
      return true;
    case CMD_UNLOCK:
      out.Long(TwoWords(in, &a, &b) ? file_.Unlock(a, b) : DB_NOT_OPEN);
      return true;
    case CMD_SEEK:
      out.Long(TwoWords(in, &a, &b) ? file_.Seek(a, b) : -1);
      return true;
    case CMD_FLUSH:
      out.Long(file_.Flush());
      return true;
    case CMD_SET_SIZE:
      out.Long(in.ReadLong(&a) ? file_.SetSize(static_cast<uint32_t>(a)) : -1);
      return true;
    case CMD_DELETE_FILE:
    case CMD_RENAME:
      DeleteOrRename(command, in, out);
      *close = true;
      return true;
    default:
      return false;
  }
}

void Session::OpenFile(int32_t command, PayloadReader& in, ReplyWriter& out) {
  int32_t mode = 0, reserved = 0;
  bool withMode = command == CMD_OPEN_MODE || command == CMD_CREATE_MODE;
  std::string path, local;
  if ((withMode && !in.ReadLong(&mode)) ||
      (command == CMD_CREATE_MODE && !in.ReadLong(&reserved)) ||
      !in.ReadString(&path) || !MapPath(path, &local)) {
    file_.Close();  // the connection is this file's: nothing stays open
    Refusal("refused path " + path);
    out.Long(DB_CANT_OPEN);
    return;
  }
  int32_t status;
  switch (command) {
    case CMD_OPEN:
      status = file_.Open(local);
      break;
    case CMD_OPEN_MODE:
      status = file_.Open(local, mode);
      break;
    case CMD_CREATE:
      status = file_.Create(local);
      break;
    default:
      status = file_.Create(local, mode, reserved);
      break;
  }
  out.Long(status);
}

void Session::ReadFile(PayloadReader& in, ReplyWriter& out) {
  int32_t count = 0;
  if (!in.ReadLong(&count) || count <= 0) {
    out.Long(0);
    return;
  }
  if (count > kMaxReadCount) count = kMaxReadCount;
  if (count > kReplyPiece) {
    int64_t left = static_cast<int64_t>(static_cast<uint32_t>(file_.Size())) -
                   static_cast<uint32_t>(file_.Tell());
    if (left < count) count = left > 0 ? static_cast<int32_t>(left) : 0;
    if (count == 0) {
      out.Long(0);
      return;
    }
  }
  const int32_t piece = std::min(count, kReplyPiece);
  if (!out.Reserve(4 + static_cast<size_t>(piece))) {  // over the budget: refused
    Refusal("refused a read of " + std::to_string(count) + " bytes (budget)");
    out.Long(0);
    return;
  }
  if (count == piece) {
    out.Long(0);
    const int32_t n = file_.Read(out.Extend(static_cast<size_t>(count)), count);
    out.Cut(4 + static_cast<size_t>(std::max(n, 0)));
    out.SetLong(0, n);
    return;
  }
  // The count goes out first, so every piece must then be there in full;
  // one that is not (the file shrank meanwhile) breaks the reply.
  out.Long(count);
  for (int32_t done = 0; done < count;) {
    const int32_t want = std::min(count - done, kReplyPiece);
    if (file_.Read(out.Extend(static_cast<size_t>(want)), want) != want) {
      out.Break();
      return;
    }
    done += want;
    if (!out.Flush()) return;
  }
}

void Session::WriteFile(PayloadReader& in, ReplyWriter& out) {
  int32_t count = 0;
  if (!in.ReadLong(&count) || count < 0 ||
      static_cast<size_t>(count) != in.Remaining()) {
    out.Long(0);
    return;
  }
  out.Long(file_.Write(in.Take(static_cast<size_t>(count)), count));
}

void Session::DeleteOrRename(int32_t command, PayloadReader& in,
                             ReplyWriter& out) {
  std::string path, local, target, localTarget;
  if (!in.ReadString(&path) || !MapPath(path, &local)) {
    Refusal("refused path " + path);
    out.Long(DB_CANT_OPEN);
    return;
  }
  Tztdb file;
  if (command == CMD_DELETE_FILE) {
    out.Long(file.Delete(local));
    return;
  }
  if (!in.ReadString(&target) || !MapPath(target, &localTarget)) {
    Refusal("refused path " + target);
    out.Long(DB_CANT_OPEN);
    return;
  }
  out.Long(file.Rename(local, localTarget));
}

bool Session::HandleDir(int32_t command, PayloadReader& in, ReplyWriter& out) {
  std::string pattern, local;
  switch (command) {
    case CMD_DIR_FIRST: {
      dir_.FindEnd();
      int32_t found = 0;
      if (!in.ReadString(&pattern) || !MapPath(pattern, &local)) {
        Refusal("refused path " + pattern);
      } else if (!HoldSearch()) {
        Refusal("refused a search (budget)");
      } else {
        found = dir_.FindFirst(local);
      }
      if (found == 0 && search_ != nullptr) search_->Hold(0, {});
      WriteEntry(found, out);
      return true;
    }
    case CMD_DIR_NEXT:
      WriteEntry(dir_.FindNext(), out);
      return true;
    case CMD_DIR_CLOSE:
      out.Long(dir_.FindEnd());
      if (search_ != nullptr) search_->Hold(0, {});
      return true;
    default:
      return false;
  }
}

// The directory entry: found, attributes, three times, size, counted name
// (no folder).
void Session::WriteEntry(int32_t found, ReplyWriter& out) const {
  out.Long(found);
  if (found == 0) return;
  out.Long(static_cast<int32_t>(dir_.Attributes));
  out.Long64(dir_.CreationTime);
  out.Long64(dir_.LastAccessTime);
  out.Long64(dir_.LastWriteTime);
  out.Long64(dir_.FileSize);
  out.Counted(dir_.FileName);
}

}  // namespace zt::server
