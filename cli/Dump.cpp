// ztdb dump DB: every record, in record order or in the order of a tree key.
#include <memory>

#include "core/Database.h"
#include "Openeddatabase.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

constexpr const char* kDumpHelp =
    "Prints a header line (#rec and the field names, tab-separated), then one\n"
    "line per record: its number and the text form of each field's value,\n"
    "tab-separated (text escapes \\t \\n \\r \\\\; the forms are those that\n"
    "`ztdb add` reads, and `ztdb add` takes this output back as it is).\n"
    "Without --key the records come in record-number order, and deleted\n"
    "records only with --deleted. With --key (a field name or index) they come\n"
    "in the order of that tree key, ascending, or descending with --reverse.\n"
    "A hash key keeps no order: look its values up with `ztdb find`.\n"
    "Opens the database read-only. On failure prints the status code and its\n"
    "message to stderr, exit 1.";

struct DumpArgs {
  std::string name;
  std::string key;
  bool byKey = false;  // --key was given
  bool reverse = false;
  bool deleted = false;
  int32_t waitMs = DEFAULT_LOCK_WAIT_MS;
};

// Sets walk to the key's order. False when the command must stop.
bool KeyOrder(Context& ctx, TztDatabase& db, const DumpArgs& args, Walk* walk) {
  std::string error;
  int32_t index = 0;
  if (!ResolveField(db, args.key, &index, &error)) {
    ctx.Fail(error);
    return false;
  }
  const uint32_t kind = KeyKind(db.Fields[index]->Kind);
  if (kind == KIND_HASH) {
    ctx.Fail(DescribeField(db, index) +
             " is a hash key, which keeps no order; look its values up with `ztdb find`");
    return false;
  }
  if (kind != KIND_TREE) {
    FailWith(ctx, DB_NOT_KEY_FIELD, DescribeField(db, index) + " is not a tree key");
    return false;
  }
  walk->index = index;
  return true;
}

int RunDump(Context& ctx, const DumpArgs& args) {
  OpenedDatabase session;
  const int32_t opened = session.Open(args.name, true, ctx.err, args.waitMs);
  if (opened != DB_OK) return ctx.Fail(opened);
  TztDatabase& db = session.db();
  Walk walk;
  walk.waitMs = args.waitMs;
  if (args.byKey && !KeyOrder(ctx, db, args, &walk)) return ctx.exit_code;
  if (args.reverse) {
    walk.first = KEY_LAST;
    walk.next = KEY_PREVIOUS;
  }
  if (args.deleted) {
    walk.showDeleted = true;
    walk.flags |= GET_DELETED;
  }
  const int32_t status = PrintWalk(ctx, &db, walk);
  return status == DB_OK ? ctx.exit_code : ctx.Fail(status);
}

}  // namespace

void InstallDump(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("dump", "Print every record of a database");
  cmd->footer(kDumpHelp);
  auto args = std::make_shared<DumpArgs>();
  cmd->add_option("DB", args->name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  CLI::Option* key =
      cmd->add_option("--key", args->key, "a tree key (field name or index): print in its order");
  cmd->add_flag("--reverse", args->reverse, "print in descending order");
  cmd->add_flag("--deleted", args->deleted, "print deleted records too");
  AddWaitOption(cmd, &args->waitMs);
  cmd->callback([&ctx, args, key] {
    args->byKey = key->count() > 0;
    RunDump(ctx, *args);
  });
}

}  // namespace zt::cli
