// ztdb find DB --key FIELD VALUE: the records a key finds for a value.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/Database.h"
#include "Listaccess.h"
#include "Openeddatabase.h"
#include "Textform.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

constexpr const char* kFindHelp =
    "Looks VALUE up in a tree or hash key (--key: a field name or index) and\n"
    "prints what it finds in the format of `ztdb dump` (header line first).\n"
    "VALUE is the key field's text form, as `ztdb dump` prints it; put `--`\n"
    "before a VALUE that starts with '-' and is not a number (\"-inf\").\n"
    "--op equal (the default): every record filed under the value, in the\n"
    "  order they were filed. Case-blind text types match in any case.\n"
    "--op greater, greater-equal: the first record whose value is greater\n"
    "  (or equal), then every record after it in ascending key order.\n"
    "--op less, less-equal: every record whose value is less (or equal), in\n"
    "  descending key order (the records of one value last-filed first).\n"
    "A hash key knows only equal values: the other operators need a tree key.\n"
    "Finding nothing prints the header alone and is no failure. --format csv\n"
    "or json as for `ztdb dump`.\n"
    "Opens the database read-only. On failure prints the status code and its\n"
    "message to stderr, exit 1.";

struct FindArgs {
  std::string name;
  std::string key;
  std::string op = "equal";
  std::string value;
  int32_t waitMs = DEFAULT_LOCK_WAIT_MS;
  OutputFormat format = OutputFormat::kTsv;
};

// For a tree key: the search command of each operator, the move from there
// to the record printed first (0: none) and the command that goes on.
struct TreeOp {
  int32_t first;
  int32_t then;
  int32_t next;
};

// The searches land on the first record of the key they find. KEY_NEXT
// after KEY_EQUAL would go on to greater keys, and KEY_PREVIOUS from the
// first record would pass over the key's other records: equal walks the
// key's duplicates only, and less walks back from the key's last record.
const std::map<std::string, TreeOp>& TreeOps() {
  static const std::map<std::string, TreeOp> ops = {
      {"equal", {KEY_EQUAL, 0, KEY_NEXT_DUPLICATE}},
      {"greater", {KEY_GREATER, 0, KEY_NEXT}},
      {"greater-equal", {KEY_GREATER_EQUAL, 0, KEY_NEXT}},
      {"less", {KEY_LESS, KEY_LAST_DUPLICATE, KEY_PREVIOUS}},
      {"less-equal", {KEY_LESS_EQUAL, KEY_LAST_DUPLICATE, KEY_PREVIOUS}},
  };
  return ops;
}

// Sets walk for the key and the operator. False when the command must stop.
bool ChooseWalk(Context& ctx, const TztDatabase& db, int32_t index, const std::string& op,
                Walk* walk) {
  const uint32_t kind = KeyKind(db.Fields[index]->Kind);
  walk->index = index;
  if (kind == KIND_TREE) {
    const TreeOp& tree = TreeOps().at(op);
    walk->first = tree.first;
    walk->then = tree.then;
    walk->next = tree.next;
    return true;
  }
  if (kind == KIND_LIST) {
    ctx.Fail(DescribeField(db, index) + " is a list field: print the list of one record with " +
             "`ztdb dump DB --list FIELD --record N`");
    return false;
  }
  if (kind != KIND_HASH) {
    FailWith(ctx, DB_NOT_KEY_FIELD, DescribeField(db, index) + " is neither a tree nor a hash key");
    return false;
  }
  if (op != "equal") {
    ctx.Fail(DescribeField(db, index) + " is a hash key, which finds equal values only; --op " +
             op + " needs a tree key");
    return false;
  }
  // The hash key's KEY_NEXT stays on records of the value.
  walk->first = KEY_EQUAL;
  walk->next = KEY_NEXT;
  return true;
}

// Reads VALUE into the key field's value, the one the search looks for.
bool SetSearchValue(Context& ctx, TztDatabase& db, int32_t index, const std::string& text) {
  TztDatabaseField* f = db.Fields[index].get();
  std::vector<uint8_t> value(
      static_cast<size_t>(std::max<int64_t>(f->KeySize, ValueSize(f->Type, f->Count))));
  std::string why;
  if (!ParseValue(text, f->Type, f->Count, value.data(), &why)) {
    ctx.Fail("VALUE for " + DescribeField(db, index) + ": " + why);
    return false;
  }
  std::memcpy(f->Value, value.data(), static_cast<size_t>(f->KeySize));
  return true;
}

int RunFind(Context& ctx, const FindArgs& args) {
  OpenedDatabase session;
  const int32_t opened = session.Open(args.name, true, ctx.err, args.waitMs);
  if (opened != DB_OK) return session.Fail(ctx, args.name, opened);
  TztDatabase& db = session.db();
  if (db.IsListDatabase()) {
    return FailNeedsParent(ctx, args.name,
                           "print one list with `ztdb dump PARENT --list FIELD --record N`");
  }
  int32_t index = 0;
  std::string error;
  if (!ResolveField(db, args.key, &index, &error)) return ctx.Fail(error);
  Walk walk;
  walk.waitMs = args.waitMs;
  walk.format = args.format;
  if (!ChooseWalk(ctx, db, index, args.op, &walk)) return ctx.exit_code;
  if (!SetSearchValue(ctx, db, index, args.value)) return ctx.exit_code;
  const int32_t status = PrintWalk(ctx, &db, walk);
  return status == DB_OK ? ctx.exit_code : ctx.Fail(status);
}

}  // namespace

void InstallFind(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("find", "Print the records a key finds for a value");
  cmd->footer(kFindHelp);
  auto args = std::make_shared<FindArgs>();
  cmd->add_option("DB", args->name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->add_option("VALUE", args->value, "the value to look for, in its text form")->required();
  cmd->add_option("--key", args->key, "the tree or hash key to search (field name or index)")
      ->required();
  std::vector<std::string> ops;
  for (const auto& entry : TreeOps()) ops.push_back(entry.first);
  cmd->add_option("--op", args->op, "equal, greater, less, greater-equal or less-equal")
      ->check(CLI::IsMember(ops))
      ->default_val("equal");
  AddFormatOption(cmd, &args->format);
  AddWaitOption(cmd, &args->waitMs);
  cmd->callback([&ctx, args] { RunFind(ctx, *args); });
}

}  // namespace zt::cli
