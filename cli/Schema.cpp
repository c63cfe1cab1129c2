// ztdb schema DB: prints the field catalogue read from DB's format file.
#include <memory>
#include <ostream>

#include "core/Database.h"
#include "Fieldspec.h"
#include "Openeddatabase.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

constexpr const char* kSchemaHelp =
    "Prints a header line (starting with #), then one line per field of the\n"
    "catalogue in DB.zt, tab-separated: index, name, type code, type name (as\n"
    "ztdb create takes it), kind word (0x hex), count, size in bytes, record\n"
    "offset, list name, list options, list order field. Reads DB.zt only.\n"
    "On failure prints the status code and its message to stderr, with the file\n"
    "and the reason, exit 1.";

// The names follow the order in which PrintField writes its columns; change both together.
constexpr const char* kSchemaHeader =
    "#field\tname\ttype\ttypename\tkind\tcount\tsize\toffset\tlist\tlistoptions\tlistorder\n";

void PrintField(std::ostream& out, int32_t index, const TztDatabaseField& f) {
  // std::hex stays set on the stream, so std::dec has to come back right after the kind; without
  // it the count, size and offset would print in hex too.
  out << index << '\t' << f.Name << '\t' << f.Type << '\t' << TypeWord(f.Type) << '\t' << "0x" << std::hex
      << f.Kind << std::dec << '\t' << f.Count << '\t' << f.KeySize << '\t'
      << f.RecordOffset << '\t' << f.ListName << '\t' << f.ListOptions << '\t'
      << f.ListOrderField << '\n';
}

int RunSchema(Context& ctx, const std::string& path) {
  auto db = std::make_unique<TztDatabase>();
  int32_t status = db->OpenCatalogue(path);
  // The header is printed only after the catalogue has opened, so a failed open writes no table
  // lines.
  if (status != DB_OK) return FailOpen(ctx, path, *db, status);
  ctx.out << kSchemaHeader;
  for (int32_t i = 0; i < db->FieldCount; ++i) PrintField(ctx.out, i, *db->Fields[i]);
  return ctx.exit_code;
}

}  // namespace

void InstallSchema(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("schema", "Print the field catalogue of a database");
  cmd->footer(kSchemaHelp);
  // The option is filled in while the command line is parsed, after this function has returned.
  // The callback's copy of the pointer keeps the string alive until then; ctx is held by reference
  // and must outlive app.
  auto path = std::make_shared<std::string>();
  cmd->add_option("DB", *path, "database path without extension")->required();
  cmd->callback([&ctx, path] { RunSchema(ctx, *path); });
}

}  // namespace zt::cli
