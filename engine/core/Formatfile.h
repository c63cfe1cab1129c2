// The format file (".zt"): the field catalogue stored next to a database.
//
// Pure byte-level encoding and decoding; no files are touched here. The
// database object builds a FormatImage from its catalogue and writes the
// encoded bytes, and OpenCatalogue reads a whole file and decodes it. Layout
// in docs/format-file.md. Every integer is little-endian; the 16-bit values
// are read back as signed numbers, widened with their sign.
//
// Decoding never reads past the given bytes and allocates at most what the
// bytes announce (strings no longer than the input), so a damaged file gives
// a status code and nothing worse.
//
// Thread safety: plain functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zt {

constexpr const char* FORMAT_EXTENSION = ".zt";

// Header offsets.
constexpr size_t FORMAT_RECORD_SIZE_AT = 0;   // 4 bytes
constexpr size_t FORMAT_SIGNATURE_AT = 4;     // 2 bytes
constexpr size_t FORMAT_BASE_NAME_AT = 6;     // 9 bytes, zero-padded
constexpr size_t FORMAT_BASE_NAME_SIZE = 9;
constexpr size_t FORMAT_FIELD_COUNT_AT = 15;  // 2 bytes
constexpr size_t FORMAT_NAMED_COUNT_AT = 17;  // 2 bytes
constexpr size_t FORMAT_HEADER_SIZE = 19;     // the field entries follow

// A field entry: name length (2), name, type (2), low 16 bits of the kind
// word (2), count (2), list-name length (2), list name, list options (2),
// list order field (2). Without its two texts an entry takes 14 bytes.
constexpr size_t FORMAT_ENTRY_FIXED_SIZE = 14;
constexpr size_t FORMAT_MAX_TEXT = 0xffff;  // longest name a length word holds

// Limits beyond which a format file is taken for damaged rather than read.
constexpr uint32_t FORMAT_MAX_FILE_SIZE = 8u << 20;
constexpr int64_t FORMAT_MAX_RECORD_SIZE = 16 << 20;

// One field entry as stored.
struct FormatField {
  std::string Name;
  int32_t Type = 0;
  uint32_t Kind = 0;  // only the low 16 bits are stored
  int32_t Count = 0;
  std::string ListName;
  int32_t ListOptions = 0;
  int32_t ListOrderField = 0;
};

// A whole format file.
struct FormatImage {
  int32_t RecordSize = 0;
  uint16_t Signature = 0;
  std::string BaseName;  // at most 9 bytes are stored
  int32_t NamedCount = 0;
  std::vector<FormatField> Fields;
};

// The definition signature: a wrapping 16-bit sum over the list names of the
// fields before the first field of type 3 or 12, each byte upper-cased
// (a-z only), 0xFF counting as -1 and every other byte as its value.
uint16_t DefinitionSignature(const std::vector<FormatField>& fields);

// The file's bytes. Writes RecordSize, Signature and NamedCount as given; a
// text longer than FORMAT_MAX_TEXT is cut to that length, BaseName to 9 bytes.
std::vector<uint8_t> EncodeFormat(const FormatImage& image);

// Parses a whole file into *image. Results:
//   0    the catalogue is sound;
//   -2   DB_READ_ERROR: the bytes end before the header or an entry does;
//   -40  DB_FORMAT_MISMATCH: a field count below 1, a field whose count is
//        below 1, or field sizes that do not add up to the stored record
//        size (or add up to more than FORMAT_MAX_RECORD_SIZE);
//   -24  DB_NO_MEMORY.
// On failure *image holds no fields.
int32_t DecodeFormat(const uint8_t* data, size_t size, FormatImage* image);

}  // namespace zt
