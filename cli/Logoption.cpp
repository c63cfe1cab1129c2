/*
 * Gives a command its change log options and attaches the log they name to an open database. The
 * order is AddLogOptions, then parsing, then NoteLogGiven, then AttachLog before the first write;
 * without NoteLogGiven, args.given is not updated and AttachLog goes by its old value.
 */
#include "Logoption.h"

#include "base/Dbstatus.h"
#include "core/Dbdataio.h"
#include "Openeddatabase.h"

namespace zt::cli {

namespace {

// The field of the log's key lines: the one named, else the first tree or
// hash key, else field 0.
bool LogKeyField(const TztDatabase& db, const std::string& arg, int32_t* index,
                 std::string* error) {
  if (!arg.empty()) return ResolveField(db, arg, index, error);
  *index = 0;
  // Stops at the first match: with a plain field 0, a hash key 1 and a tree key 2, the result is
  // 1.
  for (int32_t i = 0; i < db.FieldCount; ++i) {
    const uint32_t kind = KeyKind(db.Fields[i]->Kind);
    if (kind == KIND_TREE || kind == KIND_HASH) {
      *index = i;
      break;
    }
  }
  return true;
}

}  // namespace

CLI::Option* AddLogOptions(CLI::App* cmd, LogArgs* args) {
  auto* log = cmd->add_option("--log", args->log, "append every record written to this change log");
  cmd->add_option("--log-key", args->logKey,
                  "field (name or index) of the log's key lines; default the first key field, "
                  "else 0")
      ->needs(log);
  return log;
}

// Goes by whether the option occurred, not by its text, so AttachLog can refuse an empty name
// instead of silently writing no log.
void NoteLogGiven(CLI::Option* log, LogArgs* args) { args->given = log->count() > 0; }

bool AttachLog(Context& ctx, TztDatabase* db, const LogArgs& args) {
  if (!args.given) return true;
  if (args.log.empty()) {
    FailWith(ctx, DB_CANT_OPEN, "--log needs the name of a change log");
    return false;
  }
  int32_t key = 0;
  std::string why;
  if (!LogKeyField(*db, args.logKey, &key, &why)) {
    ctx.Fail("--log-key: " + why);
    return false;
  }
  // Refused before any record is written rather than after the first.
  const std::string logName = LogDatabaseName(db->Path);
  if (logName.size() > LOG_MAX_NAME_LENGTH) {
    FailWith(ctx, DB_INVALID_NAME, "\"" + logName + "\" is too long a name for the change log");
    return false;
  }
  const int32_t status = db->SetChangeLog(args.log, key, 1);
  if (status != DB_OK) {
    FailWith(ctx, status, "change log " + args.log);
    return false;
  }
  return true;
}

}  // namespace zt::cli
