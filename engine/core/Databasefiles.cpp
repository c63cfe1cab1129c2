// The database object's names and files: key file names and removal.
#include <vector>

#include "core/Database.h"
#include "core/Dbpath.h"

namespace zt {

std::string TztDatabase::KeyFileName(const TztDatabaseField* field) const {
  std::vector<uint32_t> kinds;
  size_t index = static_cast<size_t>(FieldCount);
  kinds.reserve(static_cast<size_t>(FieldCount));
  for (int32_t i = 0; i < FieldCount; ++i) {
    kinds.push_back(Fields[i]->Kind);
    if (Fields[i].get() == field) index = static_cast<size_t>(i);
  }
  if (index == static_cast<size_t>(FieldCount)) return "";
  return KeyFileNameOf(ResolvePath(Name), kinds, index, field->ListName);
}

int32_t TztDatabase::Remove(std::string name) {
  Path = ResolvePath(name);
  // An open remote database keeps its own connection; the removal then
  // takes one of its own.
  return RemoveDatabase(name, IsOpen ? nullptr : this);
}

}  // namespace zt
