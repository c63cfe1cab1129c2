// Fuzzes the format-file reader: the bytes of a ".zt" file, decoded and, when
// they decode, loaded into a database object the way an open loads them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/Database.h"
#include "core/Formatfile.h"

namespace {

// One scratch format file per process, rewritten for every input.
const std::string& ScratchBase() {
  static const std::string base = [] {
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/fuzzfmt" + std::to_string(getpid());
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zt::FormatImage image;
  if (zt::DecodeFormat(data, size, &image) == 0) {
    // What decodes must encode again without trouble.
    (void)zt::EncodeFormat(image);
  }
  const std::string base = ScratchBase();
  FILE* file = std::fopen((base + ".zt").c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
  zt::TztDatabase db;
  if (db.OpenCatalogue(base) == 0) {
    (void)db.Signature();
    (void)db.CatalogueImage();
    std::string name;
    for (int32_t i = 0; i < db.FieldCount; ++i) db.GetFieldName(i, &name);
  }
  return 0;
}
