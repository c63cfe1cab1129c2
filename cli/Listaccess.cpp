/*
 * Opens databases for commands that may reach records through a parent's list. ListSession::Open
 * goes from the parent's field to the child it names, opens that child and binds it; ReadParent
 * needs an Open that succeeded, since it reads from the opened parent. WithRecordDatabase chooses
 * between such a bound child and a database opened alone. Open and ReadParent report their own
 * failures on the context, so callers only pass the result on.
 */
#include "Listaccess.h"

#include "base/Dbstatus.h"
#include "core/Dbpath.h"
#include "core/Dbtypes.h"
#include "Lineio.h"

namespace zt::cli {

namespace {

// The parent's list field named by arg, or -1 with the command failed.
int32_t ListField(Context& ctx, TztDatabase& parent, const std::string& arg) {
  int32_t index = 0;
  std::string error;
  if (!ResolveField(parent, arg, &index, &error)) {
    ctx.Fail("--list: " + error);
    return -1;
  }
  if (parent.Fields[index]->Kind != KIND_LIST) {
    FailWith(ctx, DB_NOT_KEY_FIELD, DescribeField(parent, index) + " is not a list field");
    return -1;
  }
  return index;
}

}  // namespace

bool ListSession::Open(Context& ctx, const ListArgs& args, const std::string& childName,
                       bool readOnly, uint32_t extraOptions, int32_t waitMs) {
  int32_t status = parent_.Open(args.parent, readOnly, ctx.err, waitMs);
  if (status != DB_OK) {
    parent_.Fail(ctx, args.parent, status);
    return false;
  }
  if (parent().IsRemote()) {
    FailWith(ctx, DB_NOT_SUPPORTED, "lists of a database on a server are not reached by ztdb");
    return false;
  }
  const int32_t field = ListField(ctx, parent(), args.list);
  if (field < 0) return false;
  std::string listName;
  int32_t options = 0, orderField = 0;
  parent().GetListInfo(field, &listName, &options, &orderField);
  if (listName.empty()) {
    ctx.Fail(DescribeField(parent(), field) + " names no child database");
    return false;
  }
  const std::string child = parent().KeyFileName(parent().Fields[field].get());
  // Compared as resolved paths, so two spellings of the same child match.
  if (!childName.empty() && ResolvePath(childName) != ResolvePath(child)) {
    ctx.Fail(DescribeField(parent(), field) + " of " + args.parent + " lists " + child +
             ", not " + childName);
    return false;
  }
  status = child_.Open(child, readOnly, ctx.err, waitMs);
  if (status != DB_OK) {
    child_.Fail(ctx, child, status);
    return false;
  }
  // Checked before BindList, so an ordinary database that the field happens to name is reported as
  // such and never bound.
  if (!this->child().IsListDatabase()) {
    FailWith(ctx, DB_FORMAT_MISMATCH, child + " is not a list database");
    return false;
  }
  // The catalogue's options for the list are kept and the caller's are added to them, as
  // WithRecordDatabase does with LIST_FOLLOW_PARENT.
  status = this->child().BindList(&parent(), static_cast<int32_t>(options | extraOptions),
                                  orderField, field);
  if (status != DB_OK) {
    FailWith(ctx, status, "binding " + child);
    return false;
  }
  return true;
}

bool ListSession::ReadParent(Context& ctx, const ListArgs& args, int32_t waitMs) {
  int32_t record = 0;
  std::string error;
  if (!ParseRecordNumber(args.record, &record, &error)) {
    ctx.Fail("--record: " + error);
    return false;
  }
  const int32_t status = ReadRecordAt(parent(), record, waitMs);
  if (status != DB_OK) {
    FailWith(ctx, status, "parent record " + std::to_string(record));
    return false;
  }
  return true;
}

int FailNeedsParent(Context& ctx, const std::string& name, const std::string& how) {
  return ctx.Fail(name + " is a list database, whose records belong to the lists of a parent; " +
                  how);
}

// Whichever session is opened is local to this function, so the database passed to work is valid
// only during that call; work must not keep the reference.
int WithRecordDatabase(Context& ctx, const std::string& name, const ListArgs& list,
                       int32_t waitMs, const std::function<int(TztDatabase&)>& work) {
  if (!list.parent.empty()) {
    ListSession lists;
    if (!lists.Open(ctx, list, name, false, LIST_FOLLOW_PARENT, waitMs)) return ctx.exit_code;
    return work(lists.child());
  }
  OpenedDatabase session;
  const int32_t opened = session.Open(name, false, ctx.err, waitMs);
  if (opened != DB_OK) return session.Fail(ctx, name, opened);
  if (session.db().IsListDatabase()) {
    return FailNeedsParent(ctx, name, "give --parent PARENT --list FIELD");
  }
  return work(session.db());
}

int32_t ReadRecordAt(TztDatabase& db, int32_t record, int32_t waitMs) {
  return RetryWhileLocked(waitMs, [&] {
    // Set inside the retried step, so every attempt starts from the wanted record number whatever
    // the failed one left current.
    db.SetCurrentRecord(record);
    return db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0);
  });
}

void AddListOptions(CLI::App* cmd, ListArgs* args, bool record) {
  auto* parent = cmd->add_option("--parent", args->parent,
                                 "the parent database of the list database");
  auto* list = cmd->add_option("--list", args->list,
                               "the parent's list field (name or index)");
  // Each option needs the other, so the parser refuses a lone --parent or --list and
  // WithRecordDatabase can decide by list.parent alone.
  parent->needs(list);
  list->needs(parent);
  // Here --record becomes mandatory with --parent, and through it with --list.
  if (record) {
    auto* rec = cmd->add_option("--record", args->record, "the parent record");
    rec->needs(parent);
    parent->needs(rec);
  }
}

}  // namespace zt::cli
