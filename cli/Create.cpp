// ztdb create DB FIELD...: a new, empty database with the catalogue given
// field by field.
#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "core/Database.h"
#include "core/Dbpath.h"
#include "Openeddatabase.h"
#include "Fieldspec.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

// Turns the field texts into an empty database. RunCreate parses and checks all fields, resolves
// and checks the name, clears old files if --force was given, then binds a buffer to each field
// and lets the engine create the files. The parsed specs drive every later step, and their order
// is the catalogue's order. Errors in the texts or the name stop the command before ClearTheWay
// can delete anything.
constexpr const char* kCreateHelp =
    "Each FIELD is name:type:count[:kind[:buckets]], in record order:\n"
    "  name     may be empty (\":3:1\"); holds no ':'\n"
    "  type     a type name (any case) or its code 0..24 (table below); the\n"
    "           fixed-size types take count 1\n"
    "  count    units of the type (characters of a text, elements of a number)\n"
    "  kind     decimal or 0x hex: 0 none, 1 tree key, 2 hash key, 3 list\n"
    "           (type 13); options added: 0x80 unique, 0x100 not null,\n"
    "           0x200 wide hash header, 0x400 skip null values\n"
    "  buckets  hash keys only: the size of the hash table (default 100)\n"
    "A list field is name:13:1:3:CHILD[:OPTIONS[:ORDER]]: CHILD the list\n"
    "database whose entries it anchors (a bare name lies beside DB), OPTIONS\n"
    "(decimal or 0x hex, default 1) 0x01 new entries at the end or 0x02 at\n"
    "the front, plus 0x04 reuse freed entries, ORDER the index of the\n"
    "child's field that keeps each list in descending order (0 = none).\n"
    "A tree or hash key on type 13 or 15 is refused.\n"
    "The last field must be the status field (type 3 or 12). A first field of\n"
    "type 15 makes a list database, whose records only a parent can add.\n"
    "An existing database (any of its files) is left alone unless --force is\n"
    "given, which deletes all its files first.\n"
    "Two fields of one name are refused.\n"
    "Example: ztdb create /data/ORDERS ID:long:1:0x81 NAME:string:31:2 :recinfo:1\n"
    "On failure prints the status code and its message to stderr, exit 1.\n"
    "Types (code, name, what it holds):\n";

// Characters a database's base name may have; the engine refuses longer ones.
constexpr size_t kMaxBaseName = 8;

// fields keeps the texts unparsed and in command-line order; ParseFields turns them into specs.
struct CreateArgs {
  std::string name;
  std::vector<std::string> fields;
  bool force = false;
};

// Returns true only when every text parsed and the list as a whole passed its check. On false the
// error has already been reported through ctx, so the caller just returns.
bool ParseFields(Context& ctx, const std::vector<std::string>& texts,
                 std::vector<FieldSpec>* specs) {
  std::string error;
  for (const std::string& text : texts) {
    FieldSpec parsed;
    if (!ParseFieldSpec(text, &parsed, &error)) break;
    specs->push_back(std::move(parsed));
  }
  // A break above leaves specs shorter than texts: with three texts and a bad second one, 1
  // against 3. The size test then skips CheckFieldList, so error still holds the parser's message.
  if (specs->size() == texts.size() && CheckFieldList(*specs, &error)) return true;
  ctx.Fail(error);
  return false;
}

// With --force, deletes an existing database. False when the command must
// stop. (Without it the engine's CreateNew refuses an existing one.)
bool ClearTheWay(Context& ctx, const CreateArgs& args, const std::string& path) {
  // With --force but no files present there is nothing to remove, so the command goes on as for a
  // new name.
  if (!args.force || ListDatabaseFiles(path).empty()) return true;
  const int32_t status = RemoveDatabase(args.name);
  if (status == DB_OK) return true;
  FailWith(ctx, status, "cannot delete the old database");
  return false;
}

// A list field's child as the catalogue keeps it: a bare name lies beside
// the new database, whatever the folder the command runs in.
std::string ChildName(const std::string& path, const FieldSpec& f) {
  // For a database at /data/ORDERS, the child LINES becomes /data/LINES, while old/LINES has a
  // slash and stays as given. A field without a child keeps its empty name.
  if (f.listName.empty() || f.listName.find('/') != std::string::npos) return f.listName;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? f.listName : path.substr(0, slash + 1) + f.listName;
}

int RunCreate(Context& ctx, const CreateArgs& args) {
  std::vector<FieldSpec> specs;
  if (!ParseFields(ctx, args.fields, &specs)) return ctx.exit_code;
  const std::string path = ResolvePath(args.name);
  // A path ending in a slash leaves no base name.
  if (BaseNameOf(path).empty()) {
    return FailWith(ctx, DB_INVALID_NAME, args.name + " names a folder, not a database");
  }
  if (BaseNameOf(path).size() > kMaxBaseName) return ctx.Fail(DB_NAME_TOO_LONG);
  if (!ClearTheWay(ctx, args, path)) return ctx.exit_code;

  // The values must outlive the database object that is bound to them.
  std::vector<std::vector<uint8_t>> values;
  // Each buffer is zero-filled and holds the unit size times the count, multiplied in 64 bits. The
  // vector is declared before db, so it is destroyed after it.
  for (const FieldSpec& f : specs) values.emplace_back(int64_t{UnitSize(f.type)} * f.count);
  TztDatabase db;
  for (size_t i = 0; i < specs.size(); ++i) {
    const FieldSpec& f = specs[i];
    int32_t status =
        db.AddField(f.kind, values[i].data(), f.type, f.count, f.name, ChildName(path, f));
    // The settings go by field index, so the field must be added first; i matches because fields
    // are added in order to a fresh object. A bucket count of 0 leaves the engine's default.
    if (status == DB_OK && f.buckets > 0)
      status = db.SetBucketCount(static_cast<int32_t>(i), f.buckets);
    if (status == DB_OK && f.kind == KIND_LIST)
      status = db.SetListInfo(static_cast<int32_t>(i), f.listOptions, f.listOrder);
    // The index counts from 0, so "field 2" is the third FIELD argument.
    if (status != DB_OK) return FailWith(ctx, status, "field " + std::to_string(i));
  }
  // Under --force the old files are gone by now. Without it, CreateNew is what protects an
  // existing database, so the two calls must not be swapped.
  const int32_t status = args.force ? db.Create(args.name, 0) : db.CreateNew(args.name, 0);
  // Closed whenever it is open, before the status is looked at, so success and failure share this
  // step.
  if (db.IsOpen) db.Close();
  if (status == DB_OK) return ctx.exit_code;
  FailOpen(ctx, args.name, db, status);
  if (db.FailedReason == DATABASE_EXISTS) {
    ctx.err << "ztdb: give --force to delete it and create a new one\n";
  }
  return ctx.exit_code;
}

}  // namespace

void InstallCreate(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("create", "Create an empty database with the given fields");
  cmd->footer(std::string(kCreateHelp) + TypeTable());
  // The callback shares ownership, so the parsed arguments are still there when it runs after this
  // function has ended.
  auto args = std::make_shared<CreateArgs>();
  cmd->add_option("DB", args->name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->add_option("FIELD", args->fields, "name:type:count[:kind[:buckets]] or name:13:1:3:CHILD[:OPTIONS[:ORDER]]")
      ->required();
  cmd->add_flag("--force", args->force, "replace an existing database, deleting all its files");
  cmd->callback([&ctx, args] { RunCreate(ctx, *args); });
}

}  // namespace zt::cli
