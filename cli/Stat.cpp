// ztdb stat DB [--json]: per key the figures an administrator weighs before
// a rebuild, gathered by the engine's index check (rebuild/Verify.h).
#include <cstdio>
#include <memory>
#include <string>

#include "Openeddatabase.h"
#include "Ztdb.h"
#include "core/Database.h"
#include "core/Dbtypes.h"
#include "rebuild/Verify.h"

namespace zt::cli {

namespace {

constexpr const char* kStatHelp =
    "Reads the database as ztdb verify does and prints, per tree and hash key:\n"
    "the key file's size, the entries that name a record and the emptied ones,\n"
    "the longest chain and about how many bytes a rebuild would free; for a tree\n"
    "key the distinct values, the height and the mean depth of its nodes; for a\n"
    "hash key the buckets, the empty ones and the mean chain of the others. Then\n"
    "the delete list's entries, the records and the live ones, and the number\n"
    "of faults (ztdb verify lists them). --json prints one JSON object instead.\n"
    "Opens the database read-only. On failure prints the status code and its\n"
    "message to stderr, exit 1.";

std::string Fixed(double value) {
  // snprintf never writes past the 32 bytes; 1.5 becomes "1.50". PrintJson puts the result in
  // without quotes, as a number.
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up, such as those of UTF-8 text, pass
  // through as they are. As negative chars they would count as below 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Both printers choose the set of figures by this test, so a key shows either its bucket figures
// or its tree figures. f.field indexes db.Fields, hence the report must come from the same
// database.
bool IsHash(const TztDatabase& db, const KeyFigures& f) {
  return KeyKind(db.Fields[f.field]->Kind) == KIND_HASH;
}

void PrintText(Context& ctx, TztDatabase& db, const VerifyReport& r) {
  for (const KeyFigures& f : r.figures) {
    ctx.out << "key " << DescribeField(db, f.field) << (IsHash(db, f) ? ": hash" : ": tree")
            << "\n  file\t" << db.KeyFileName(db.Fields[f.field].get()) << "\t" << f.fileSize
            << " bytes\n  entries\t" << f.entries << "\n  emptied\t" << f.emptied;
    // The tree figures are left out for a hash key and the other way round; the figures common to
    // both kinds stand before and after this branch.
    if (IsHash(db, f)) {
      ctx.out << "\n  buckets\t" << f.buckets << "\n  empty buckets\t" << f.emptyBuckets
              << "\n  mean chain\t" << Fixed(f.meanChain);
    } else {
      ctx.out << "\n  distinct values\t" << f.distinct << "\n  height\t" << f.height
              << "\n  mean depth\t" << Fixed(f.meanDepth);
    }
    ctx.out << "\n  longest chain\t" << f.longestChain << "\n  rebuild frees about\t"
            << f.reclaimable << " bytes\n";
  }
  // A negative count drops the line here, whereas PrintJson writes the number as it is, so scripts
  // find the member in each report.
  if (r.deleteListEntries >= 0) ctx.out << "delete list\t" << r.deleteListEntries << " entries\n";
  ctx.out << "records\t" << r.records << "\nlive\t" << r.live << "\nfaults\t" << r.faultCount
          << "\n";
}

void PrintJson(Context& ctx, TztDatabase& db, const std::string& name, const VerifyReport& r) {
  // Names go through JsonText, while numbers are written bare. Member names are what scripts look
  // up, so renaming one changes the output format.
  ctx.out << "{\"database\": " << JsonText(name) << ", \"records\": " << r.records
          << ", \"live\": " << r.live << ", \"faults\": " << r.faultCount
          << ", \"deleteListEntries\": " << r.deleteListEntries << ", \"keys\": [";
  for (size_t i = 0; i < r.figures.size(); ++i) {
    const KeyFigures& f = r.figures[i];
    // The comma goes before each object but the first, so the array has no trailing comma and an
    // empty report gives "keys": [].
    ctx.out << (i ? ", " : "") << "{\"field\": " << f.field
            << ", \"name\": " << JsonText(db.Fields[f.field]->Name)
            << ", \"kind\": " << (IsHash(db, f) ? "\"hash\"" : "\"tree\"")
            << ", \"file\": " << JsonText(db.KeyFileName(db.Fields[f.field].get()))
            << ", \"bytes\": " << f.fileSize << ", \"entries\": " << f.entries
            << ", \"emptied\": " << f.emptied << ", \"longestChain\": " << f.longestChain
            << ", \"reclaimable\": " << f.reclaimable;
    if (IsHash(db, f)) {
      ctx.out << ", \"buckets\": " << f.buckets << ", \"emptyBuckets\": " << f.emptyBuckets
              << ", \"meanChain\": " << Fixed(f.meanChain);
    } else {
      ctx.out << ", \"distinct\": " << f.distinct << ", \"height\": " << f.height
              << ", \"meanDepth\": " << Fixed(f.meanDepth);
    }
    ctx.out << "}";
  }
  ctx.out << "]}\n";
}

// Works in three steps: open the database, run the check, print. Printing starts only once
// VerifyDatabase has returned DB_OK, so a failed check leaves no half-written report or JSON
// object on the output.
int RunStat(Context& ctx, const std::string& name, bool json) {
  OpenedDatabase session;
  const int32_t opened = session.Open(name, true, ctx.err);
  if (opened != DB_OK) return session.Fail(ctx, name, opened);
  VerifyOptions options;
  // The total printed is report.faultCount, not the length of a list, so the listing can be kept
  // this short.
  options.maxFaults = 1;  // counted, not listed
  VerifyReport report;
  const int32_t status = VerifyDatabase(&session.db(), options, &report);
  if (status != DB_OK) return ctx.Fail(status);
  if (json) {
    PrintJson(ctx, session.db(), name, report);
  } else {
    PrintText(ctx, session.db(), report);
  }
  return ctx.exit_code;
}

}  // namespace

void InstallStat(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("stat", "Print per key the figures that weigh on a rebuild");
  cmd->footer(kStatHelp);
  // Both values are set during parsing, after this function has returned; the copies of the
  // pointers in the callback keep them alive. Without --json the flag stays false and text is
  // printed.
  auto name = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  cmd->add_option("DB", *name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->add_flag("--json", *json, "one JSON object, for scripts");
  cmd->callback([&ctx, name, json] { RunStat(ctx, *name, *json); });
}

}  // namespace zt::cli
