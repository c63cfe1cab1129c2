// ztdb dump DB: every record, in record order or in the order of a tree key.
#include <memory>

#include "core/Database.h"
#include "Listaccess.h"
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
    "With --list FIELD --record N, DB is a parent database: prints the\n"
    "entries of the list that its record N anchors in its list field FIELD,\n"
    "from the child database that FIELD names, in list order (reversed with\n"
    "--reverse). A list database itself is only printed this way.\n"
    "Opens the database read-only. The record file (and with --key the key\n"
    "file) is read in large blocks; a record that another process has locked\n"
    "is read on its own and waited for up to --wait milliseconds, then -4.\n"
    "--format csv prints the same cells as CSV (RFC 4180), --format json as a\n"
    "JSON array of one object per record (\"#rec\" and the field names as keys,\n"
    "the text forms as string values; an unnamed field as \"#INDEX\").\n"
    "On failure prints the status code and its message to stderr, with the file\n"
    "and the reason, exit 1.";

// Filled by the option parser and read once parsing is done; RunDumpList works on its own copy,
// because it still has to complete the list part.
struct DumpArgs {
  std::string name;
  std::string key;
  bool byKey = false;  // --key was given
  bool reverse = false;
  bool deleted = false;
  int32_t waitMs = DEFAULT_LOCK_WAIT_MS;
  OutputFormat format = OutputFormat::kTsv;
  ListArgs list;  // --list: DB is the parent, the entries of one record printed
};

// Sets walk to the key's order. False when the command must stop.
bool KeyOrder(Context& ctx, TztDatabase& db, const DumpArgs& args, Walk* walk) {
  // A refusal here leaves walk as it was, and the reason has already gone to ctx, so the caller
  // only returns the exit code.
  std::string error;
  int32_t index = 0;
  if (!ResolveField(db, args.key, &index, &error)) {
    ctx.Fail(error);
    return false;
  }
  // KeyKind takes the key kind out of the kind word, so a tree key that also carries option bits
  // is still recognised as one.
  const uint32_t kind = KeyKind(db.Fields[index]->Kind);
  // Hash and list fields are told apart first because each has another command to point to; a
  // field of any other kind than tree gets the plain status code.
  if (kind == KIND_HASH) {
    ctx.Fail(DescribeField(db, index) +
             " is a hash key, which keeps no order; look its values up with `ztdb find`");
    return false;
  }
  if (kind == KIND_LIST) {
    ctx.Fail(DescribeField(db, index) + " is a list field: print the list of one record with " +
             "`ztdb dump " + args.name + " --list " + args.key + " --record N`");
    return false;
  }
  if (kind != KIND_TREE) {
    FailWith(ctx, DB_NOT_KEY_FIELD, DescribeField(db, index) + " is not a tree key");
    return false;
  }
  // Only the index is set. The start and step commands keep their defaults, and RunDump replaces
  // them afterwards for --reverse.
  walk->index = index;
  return true;
}

// The entries of one parent record's list, in list order.
int RunDumpList(Context& ctx, DumpArgs args) {
  // Refused before any file is opened, since the walk below has its order fixed by the list and
  // would silently ignore both options.
  if (args.byKey || args.deleted) {
    return ctx.Fail("--list prints the live entries of one list in its order: "
                    "--key and --deleted do not go with it");
  }
  // The parser stores DB in name, while the list session takes the parent from ListArgs. The copy
  // made by passing args by value is what allows this assignment.
  args.list.parent = args.name;
  ListSession lists;
  // The order matters: the parent record can only be read once the session is open, and || skips
  // ReadParent when Open fails. Neither failure adds a message here; the code already held by ctx
  // is returned.
  if (!lists.Open(ctx, args.list, "", true, 0, args.waitMs) ||
      !lists.ReadParent(ctx, args.list, args.waitMs)) {
    return ctx.exit_code;
  }
  Walk walk;
  walk.waitMs = args.waitMs;
  walk.format = args.format;
  // This value stands where a field index would, and selects the order of the list instead of that
  // of a key.
  walk.index = KEY_INDEX_LIST_ORDER;
  // Start and step have to change together: starting at the last entry and still stepping forward
  // would leave the rest of the list unprinted.
  if (args.reverse) {
    walk.first = KEY_LAST;
    walk.next = KEY_PREVIOUS;
  }
  // The walk runs over the child database, which is reached through lists, so lists must live
  // until PrintWalk has returned.
  const int32_t status = PrintWalk(ctx, &lists.child(), walk);
  return status == DB_OK ? ctx.exit_code : ctx.Fail(status);
}

int RunDump(Context& ctx, const DumpArgs& args) {
  // The parser accepts --list only together with --record, so a non-empty list field is enough to
  // choose this path.
  if (!args.list.list.empty()) return RunDumpList(ctx, args);
  OpenedDatabase session;
  const int32_t opened = session.Open(args.name, true, ctx.err, args.waitMs);
  if (opened != DB_OK) return session.Fail(ctx, args.name, opened);
  TztDatabase& db = session.db();
  // Tested before the walk is set up: the entries of a list database are reached through a parent
  // record, so neither record order nor a key is tried on it.
  if (db.IsListDatabase()) {
    return FailNeedsParent(ctx, args.name,
                           "print one list with `ztdb dump PARENT --list FIELD --record N`");
  }
  Walk walk;
  walk.waitMs = args.waitMs;
  walk.format = args.format;
  walk.readAhead = true;
  // Without --key the walk keeps its default index, which gives record-number order. --reverse
  // then applies to either order.
  if (args.byKey && !KeyOrder(ctx, db, args, &walk)) return ctx.exit_code;
  if (args.reverse) {
    walk.first = KEY_LAST;
    walk.next = KEY_PREVIOUS;
  }
  if (args.deleted) {
    // Two settings go together, one on the walk itself and one in the flags word, where the bit is
    // added to what the word already holds.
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
  // The options keep references to these fields and the callback runs after this function has
  // returned, so the callback's copy of the shared pointer keeps them alive. ctx is captured by
  // reference and must itself outlive the parsing.
  auto args = std::make_shared<DumpArgs>();
  cmd->add_option("DB", args->name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  CLI::Option* key =
      cmd->add_option("--key", args->key, "a tree key (field name or index): print in its order");
  cmd->add_flag("--reverse", args->reverse, "print in descending (or reverse list) order");
  auto* list = cmd->add_option("--list", args->list.list,
                               "a list field of DB: print the entries of one record's list");
  auto* record = cmd->add_option("--record", args->list.record, "the record whose list to print");
  // Each option needs the other, so the parser refuses a list without a record number, and a
  // record number without a list.
  list->needs(record);
  record->needs(list);
  cmd->add_flag("--deleted", args->deleted, "print deleted records too");
  AddFormatOption(cmd, &args->format);
  AddWaitOption(cmd, &args->waitMs);
  cmd->callback([&ctx, args, key] {
    // The count is known only after parsing, hence the test inside the callback. It also lets an
    // empty --key value count as given, so that it is looked up and not taken for record order.
    args->byKey = key->count() > 0;
    RunDump(ctx, *args);
  });
}

}  // namespace zt::cli
