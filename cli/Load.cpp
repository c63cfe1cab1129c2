// ztdb load DB: reads a whole data set, checks it, and hands it to the
// engine's load, which appends the records and rebuilds every key.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <vector>

#include "core/Database.h"
#include "core/Dbpath.h"
#include "rebuild/Load.h"
#include "Interruptwatch.h"
#include "Lineio.h"
#include "Listaccess.h"
#include "Openeddatabase.h"
#include "Rebuildprogress.h"
#include "Recordtext.h"
#include "Ztdb.h"

namespace zt::cli {

namespace {

constexpr const char* kLoadHelp =
    "Loads many records at once, far faster than ztdb add: the records are\n"
    "appended to the record file in large writes, then every key and the\n"
    "delete list are rebuilt as ztdb rebuild --all-keys does. Deleted slots\n"
    "are not reused.\n"
    "Input: standard input, or the file given with --input FILE; one record a\n"
    "line, the fields' values in catalogue order in the text forms of ztdb\n"
    "add and ztdb dump, the status field (last) optional: its deleted bit is\n"
    "cleared, a serial number (type 12) given anew, and list fields start\n"
    "empty. --format tsv (the default) separates the values by tabs;\n"
    "--format csv by commas, a value in double quotes when it holds a comma\n"
    "or a quote (a quote inside written twice); a record is one line in both.\n"
    "--header: the first line names the columns and is passed over. Input\n"
    "whose first line is the header of ztdb dump of this catalogue is read as\n"
    "a dump (its record-number column passed over), with or without --header.\n"
    "Everything is read and checked before anything is written: lines that\n"
    "cannot be read, null values of not-null keys (-33) and values taken\n"
    "under a unique key (-34), by a record of the database or by an earlier\n"
    "line, are reported by line number, and nothing is loaded.\n"
    "--skip-duplicates loads the other lines and reports the ones left out.\n"
    "The database is held exclusively while the load runs: a database that\n"
    "another process has open is refused (-43), and other processes cannot\n"
    "open it until the load ends. A load that fails, or that Ctrl-C or\n"
    "SIGTERM stops (exit 130), leaves the database as it was; so does a\n"
    "load whose process is killed, once the database is next opened.\n"
    "Progress goes to stderr: a line kept up to date with the rate and the\n"
    "time left on a terminal, one line per stage elsewhere. Prints the number\n"
    "of records loaded and their record numbers; --quiet prints neither, only\n"
    "errors.\n"
    "Refused: a list database (-37; add its entries under a parent with ztdb\n"
    "add --parent) and a database on a dbsrv server (-50).";

// Lines read between two reports of the input's progress.
constexpr int64_t kProgressLines = 1 << 14;
// The stage of reading the input, on the progress line.
constexpr char kReadingInput[] = "Reading Input";

// Problems shown one by one before the rest are only counted.
constexpr size_t kShownProblems = 20;

// InputReader and LoadJob keep references to this object, so it has to outlive them; InstallLoad
// holds it in a shared pointer for that reason.
struct LoadArgs {
  std::string name;
  std::string format = "tsv";
  std::string input;
  bool header = false;
  bool skipDuplicates = false;
  bool quiet = false;
};

// "1 line", "2 lines".
std::string Lines(size_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

// The columns of a CSV line: commas between values, a value in double
// quotes may hold commas and doubled quotes. false with why for a quote
// that does not close or text after a closing quote.
bool SplitCsv(std::string_view line, std::vector<std::string>* columns, std::string* error) {
  // The caller passes the same vector for line after line, so the last line's values must go
  // first.
  columns->clear();
  size_t at = 0;
  for (;;) {
    std::string value;
    // A quote opens a quoted value only as the first character of a column; in a"b it is ordinary
    // text. For "a""b",c the loop below collects a"b, and the next round collects c.
    if (at < line.size() && line[at] == '"') {
      for (++at;; ++at) {
        if (at >= line.size()) {
          *error = "a quoted value does not end";
          return false;
        }
        if (line[at] != '"') {
          value += line[at];
        } else if (at + 1 < line.size() && line[at + 1] == '"') {
          value += '"';
          ++at;
        } else {
          // Steps past the closing quote, so that at rests on a comma or on the end of the line,
          // where the unquoted branch leaves it too.
          ++at;
          break;
        }
      }
      if (at < line.size() && line[at] != ',') {
        *error = "text after a closing quote in column " + std::to_string(columns->size() + 1);
        return false;
      }
    } else {
      const size_t comma = line.find(',', at);
      const size_t end = comma == std::string_view::npos ? line.size() : comma;
      value.assign(line.substr(at, end - at));
      at = end;
    }
    columns->push_back(std::move(value));
    // Tested after the push, so a line that ends in a comma still gets its last empty value: "a,"
    // stops at the comma with at = 1, goes round again with at = 2 and yields "a" and "".
    if (at >= line.size()) return true;
    ++at;  // the comma
  }
}

// The input read into record images, with the line number of each.
class InputReader {
 public:
  InputReader(TztDatabase* db, const LoadArgs& args) : db_(db), args_(args) {}

  // Reads every line; false when any line cannot be read (each is
  // reported on err). onBytes: now and then, the bytes read so far.
  bool Read(std::istream& in, std::ostream& err, const std::function<void(uint64_t)>& onBytes);

  // The images lie end to end, RecordSize bytes each, in input order; image i came from line
  // LineOf(i). LoadRecords takes this buffer together with count().
  const std::vector<uint8_t>& images() const { return images_; }
  uint32_t count() const { return static_cast<uint32_t>(lines_.size()); }
  int64_t LineOf(uint32_t index) const { return lines_[index]; }

 private:
  // Splits a line by the chosen format. The views in columns point into line for tsv and into csv_
  // for csv, so they hold only until the line's buffer changes or the next call refills csv_.
  bool Columns(std::string_view line, std::vector<std::string_view>* columns, std::string* why);
  bool IsDumpHeader(std::string_view line);
  void Encode(const Values& values);

  TztDatabase* db_;
  const LoadArgs& args_;
  std::vector<std::string> csv_;  // the current line's CSV values
  std::vector<uint8_t> images_;
  std::vector<int64_t> lines_;
};

bool InputReader::Columns(std::string_view line, std::vector<std::string_view>* columns,
                          std::string* why) {
  if (args_.format != "csv") {
    *columns = SplitTabs(line);
    return true;
  }
  if (!SplitCsv(line, &csv_, why)) return false;
  columns->assign(csv_.begin(), csv_.end());
  return true;
}

// Compares column by column rather than as text, so the header of a dump is recognised in csv as
// well as in tsv. A line that does not split is simply no header; its error is dropped here and
// comes up again when Read parses the line as data.
bool InputReader::IsDumpHeader(std::string_view line) {
  std::vector<std::string_view> columns;
  std::string why;
  return Columns(line, &columns, &why) && columns == SplitTabs(DumpHeader(*db_));
}

// Appends one record image, using the database object's own fields as scratch space: the values
// are stored in them and then written out as an image. Whatever the fields held before is
// overwritten.
void InputReader::Encode(const Values& values) {
  const size_t size = static_cast<size_t>(db_->RecordSize);
  images_.resize(images_.size() + size, 0);
  StoreValues(db_, values);
  // The address is taken after the resize, which may have moved the buffer. With 100-byte records
  // and two images already held, the size is now 300 and the new image starts at 200.
  db_->FieldsToImage(images_.data() + images_.size() - size);
}

// Goes on after a bad line so that one run reports as many faults as it can, but a single bad line
// makes the result false. The images gathered by then must not be loaded, and RunLoad stops there.
bool InputReader::Read(std::istream& in, std::ostream& err,
                       const std::function<void(uint64_t)>& onBytes) {
  uint64_t bytes = 0;
  size_t bad = 0;
  bool numbered = false;
  std::string text;
  std::vector<std::string_view> columns;
  Values values;
  for (int64_t number = 1; std::getline(in, text); ++number) {
    // getline drops the newline, so one byte is added back for it; a last line without a newline
    // counts one byte too many, which matters only to the progress shown.
    bytes += text.size() + 1;
    if (number % kProgressLines == 0) onBytes(bytes);
    const std::string_view line = TrimLineEnd(text);
    if (number == 1 && (args_.header || IsDumpHeader(line))) {
      // A first line passed over for --header alone leaves numbered false, and the columns that
      // follow are taken as values from the first one on. Only a dump's header announces a leading
      // record-number column.
      numbered = IsDumpHeader(line);
      continue;
    }
    std::string why;
    // The order matters: the columns are parsed only when the line could be split, and why holds
    // the reason of whichever step failed.
    if (Columns(line, &columns, &why) &&
        ParseRecordColumns(*db_, columns, numbered, &values, &why)) {
      Encode(values);
      lines_.push_back(number);
      continue;
    }
    // The count goes up for every bad line, shown or not: with 25 of them, 20 are printed and the
    // summary adds 5 more.
    if (++bad <= kShownProblems) err << "ztdb: line " << number << ": " << why << "\n";
  }
  if (bad > kShownProblems) err << "... and " << Lines(bad - kShownProblems) << " more\n";
  if (bad > 0) err << "ztdb: " << Lines(bad) << " cannot be read; nothing was loaded\n";
  return bad == 0;
}

// ---- Running the load -----------------------------------------------------------

std::string DescribeProblem(const TztDatabase& db, const InputReader& input, const LoadProblem& p) {
  // The problem carries an index into the loaded images, not a line number; LineOf turns it into
  // the line the user can look up.
  std::string text = "line " + std::to_string(input.LineOf(p.index)) + ": " + StatusText(p.status) +
                     ": " + DescribeField(db, p.field);
  if (p.status != DB_DUPLICATE_KEY) return text;
  // A record number other than 0 means the value is already in the database; 0 means an earlier
  // line of this input has it, and p.earlier is that line's image index.
  if (p.record != 0) return text + ": the value is record " + std::to_string(p.record) + "'s";
  return text + ": the value is line " + std::to_string(input.LineOf(p.earlier)) + "'s";
}

// Reports the problems, the first few one by one; skipping: they were left
// out and the rest loaded.
void ReportProblems(Context& ctx, const TztDatabase& db, const InputReader& input,
                    const LoadResult& result, bool skipping) {
  size_t shown = 0;
  for (const LoadProblem& p : result.problems) {
    if (++shown > kShownProblems) break;
    ctx.err << "ztdb: " << (skipping ? "skipped " : "") << DescribeProblem(db, input, p) << "\n";
  }
  if (result.problems.size() > kShownProblems) {
    ctx.err << "... and " << result.problems.size() - kShownProblems << " more\n";
  }
}

// Runs one load in two steps that share a progress display: Read fills the InputReader, then Run
// passes its images to the engine. Run expects a Read that returned true.
class LoadJob {
 public:
  LoadJob(Context& ctx, TztDatabase* db, const LoadArgs& args)
      : ctx_(ctx), db_(db), args_(args),
        progress_(args.quiet ? silent_ : ctx.err, !args.quiet && StderrIsTerminal(ctx), NowMs) {
    // These callbacks hold this object's address, so the job must stay where it is and outlive any
    // load or rebuild on db.
    db_->OnRebuildRange = [this](uint32_t v) { progress_.Range(v); };
    db_->OnRebuildPosition = [this](uint32_t v) { progress_.Position(v); };
    db_->OnRebuildStage = [this](std::string s) { progress_.Stage(s); };
    db_->OnRebuildError = [this](std::string s) { progress_.Note(s); };
    // One bar over the reading, the records, each key and the delete list.
    progress_.Parts(3 + LoadKeyCount(*db_));
  }

  // Reads the input, the progress line showing the bytes read (of the
  // file's size when known).
  bool Read(InputReader* input, std::istream& in, uint64_t size) {
    progress_.Begin(args_.name, "");
    progress_.Stage(kReadingInput);
    // The scale is kept in kilobytes: 32 bits of bytes end at 4 GiB.
    progress_.Range(static_cast<uint32_t>(size >> 10));
    // The byte count is shifted just as the size was, so position and range stay in the same unit.
    const bool read = input->Read(in, ctx_.err, [&](uint64_t bytes) {
      progress_.Position(static_cast<uint32_t>(bytes >> 10));
    });
    // Ended whether or not the read succeeded, since Run begins the display anew for the records.
    progress_.End();
    return read;
  }

  int Run(const InputReader& input) {
    LoadOptions options;
    options.skipDuplicates = args_.skipDuplicates;
    // Restarts the display for each key with the field's name; a negative field stands for no key
    // and gets an empty name.
    options.onKey = [&](int32_t field) {
      progress_.Begin(args_.name, field < 0 ? std::string() : db_->Fields[field]->Name);
      progress_.Records(input.count());
    };
    LoadResult result;
    int32_t status = DB_NO_RESULT;
    progress_.Begin(args_.name, "");
    progress_.Records(input.count());
    {
      // Lives only in this block: its destructor joins the watcher thread and restores the signal
      // handlers before the results are printed. It has to be in place before LoadRecords starts,
      // or an early signal would meet the old handlers.
      InterruptWatch watch(db_);
      status = LoadRecords(db_, args_.name, input.images().data(), input.count(), options, &result);
      // The display is closed before anything else is written, because on a terminal its line is
      // kept in place on the same stream.
      progress_.End();
      if (!db_->RecoveryNote.empty()) ctx_.err << "ztdb: " << db_->RecoveryNote << "\n";
      if (watch.Interrupted()) {
        ctx_.err << "ztdb: load interrupted; " << Outcome(result) << "\n";
        return ctx_.exit_code = kInterruptedExit;
      }
    }
    // Problems that come with a success are lines left out, so they are marked as skipped; with a
    // failure they are the reasons for it.
    ReportProblems(ctx_, *db_, input, result, status == DB_OK);
    if (status != DB_OK) return Failed(status, result);
    if (args_.quiet) return ctx_.exit_code;
    ctx_.out << "loaded " << result.loaded << " records";
    // With nothing loaded there is no range to name. Otherwise the last number is inclusive: 3
    // records from 101 on print as 101 to 103.
    if (result.loaded > 0) {
      ctx_.out << " (records " << result.firstRecord << " to "
               << result.firstRecord + result.loaded - 1 << ")";
    }
    ctx_.out << "\n";
    if (!result.problems.empty()) ctx_.out << "skipped " << Lines(result.problems.size()) << "\n";
    return ctx_.exit_code;
  }

 private:
  // Tells apart a load already undone from one whose undoing still waits, so the message does not
  // promise an unchanged database too early.
  static std::string Outcome(const LoadResult& result) {
    return result.undoPending
               ? "the load could not be undone yet: the next open of the database undoes it"
               : "nothing was loaded";
  }

  int Failed(int32_t status, const LoadResult& result) {
    if (status == DB_ACCESS_DENIED) {
      return ctx_.Fail(args_.name + ": in use by another process; nothing was loaded (" +
                       StatusText(status) + ")");
    }
    // The hint is given only when the option was not used; with it, a duplicate status falls
    // through to the general message.
    if (status == DB_DUPLICATE_KEY && !args_.skipDuplicates) {
      return FailWith(ctx_, status, "nothing was loaded; --skip-duplicates loads the other lines");
    }
    return FailWith(ctx_, status, Outcome(result));
  }

  Context& ctx_;
  TztDatabase* db_;
  const LoadArgs& args_;
  // Declared before progress_, which may be bound to it in the constructor; members are built in
  // declaration order. Having no buffer, the stream discards what is written to it.
  std::ostream silent_{nullptr};  // --quiet: the progress goes nowhere
  RebuildProgress progress_;
};

int RunLoad(Context& ctx, const LoadArgs& args) {
  // Decided from the resolved name, before any database object is made or opened.
  if (IsRemoteAddress(ResolvePath(args.name))) {
    return FailWith(ctx, DB_NOT_SUPPORTED,
                    args.name + " is on a dbsrv server; load it on the server's machine");
  }
  auto db = std::make_unique<TztDatabase>();
  const int32_t status = db->OpenCatalogue(args.name);
  if (status != DB_OK) return FailOpen(ctx, args.name, *db, status);
  if (db->IsListDatabase()) {
    return FailNeedsParent(ctx, args.name,
                           "load is refused; add its entries with ztdb add " + args.name +
                               " --parent PARENT --list FIELD --record N");
  }
  // Both objects keep the raw database pointer and are declared after db, so they are destroyed
  // before it.
  InputReader input(db.get(), args);
  LoadJob job(ctx, db.get(), args);
  if (!args.input.empty()) {
    // A folder opens as a stream that reads nothing: it would load nothing
    // and pass for success.
    std::error_code error;
    if (std::filesystem::is_directory(args.input, error)) {
      return ctx.Fail(args.input + ": is a folder, not a file; nothing was loaded");
    }
    std::ifstream file(args.input, std::ios::binary | std::ios::ate);
    if (!file) {
      return ctx.Fail(args.input + ": " + std::strerror(errno) + "; nothing was loaded");
    }
    // The file was opened at its end, so tellg gives the size. It gives -1 when the position
    // cannot be told, which max turns into 0, the same value as for standard input.
    const auto size = static_cast<uint64_t>(std::max<std::streamoff>(0, file.tellg()));
    file.seekg(0);
    // Read has already written the reasons to the error stream, so only the exit code is set.
    if (!job.Read(&input, file, size)) return ctx.exit_code = 1;
    // getline stops in the same way at the end of the file and on a read error; the bad bit tells
    // them apart, so a file read halfway is not loaded as if it were whole.
    if (file.bad()) return ctx.Fail(args.input + ": read error; nothing was loaded");
  } else if (!job.Read(&input, ctx.in, 0)) {
    return ctx.exit_code = 1;
  }
  return job.Run(input);
}

}  // namespace

void InstallLoad(CLI::App& app, Context& ctx) {
  auto* cmd = app.add_subcommand("load", "Load many records at once and rebuild every key");
  cmd->footer(kLoadHelp);
  // The options write into this object when the command line is parsed, after this function has
  // returned; the callback's copy of the pointer keeps it alive until then.
  auto args = std::make_shared<LoadArgs>();
  cmd->add_option("DB", args->name, "database path without extension, or APPLICATION:DATABASE")
      ->required();
  cmd->add_option("--format", args->format, "tsv (the default) or csv")
      ->check(CLI::IsMember({"tsv", "csv"}));
  cmd->add_option("--input", args->input, "read the records from FILE instead of standard input");
  cmd->add_flag("--quiet", args->quiet, "print nothing but errors");
  cmd->add_flag("--header", args->header, "the first line names the columns: pass it over");
  cmd->add_flag("--skip-duplicates", args->skipDuplicates,
                "leave out lines whose value a unique key already holds, load the rest");
  // RunLoad's return value is dropped: the exit code travels in ctx, which must outlive the
  // parser.
  cmd->callback([&ctx, args] { RunLoad(ctx, *args); });
}

}  // namespace zt::cli
