// The change-log options of the commands that write records (add, update):
// --log FILE and --log-key FIELD, and attaching the log they ask for.
//
// Thread safety: one thread at a time, like the engine.
#pragma once

#include <string>

#include "core/Database.h"
#include "Ztdb.h"

namespace zt::cli {

struct LogArgs {
  std::string log;     // change log
  std::string logKey;  // field of the log's key lines; empty = the default
  bool given = false;  // --log was given (possibly as an empty name)
};

// Adds --log and --log-key to cmd. Call NoteLogGiven from the callback.
CLI::Option* AddLogOptions(CLI::App* cmd, LogArgs* args);
void NoteLogGiven(CLI::Option* log, LogArgs* args);

// Attaches the change log args ask for, when they ask for one. An empty
// name is refused (-5) as the engine refuses it, before any record is
// written. False when the command has failed.
bool AttachLog(Context& ctx, TztDatabase* db, const LogArgs& args);

}  // namespace zt::cli
