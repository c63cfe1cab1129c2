#include "core/Formatfile.h"

#include <algorithm>
#include <new>

#include "base/Dbstatus.h"
#include "core/Dbtypes.h"

namespace zt {

namespace {

void Put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// A length word followed by the text, cut to what the word can say.
void PutText(std::vector<uint8_t>* out, const std::string& text) {
  size_t n = std::min(text.size(), FORMAT_MAX_TEXT);
  Put16(out, static_cast<uint32_t>(n));
  out->insert(out->end(), text.begin(), text.begin() + static_cast<ptrdiff_t>(n));
}

// Reads little-endian values from a byte range; every read checks that the
// bytes are there and the first one that runs out sets failed for good.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool failed() const { return failed_; }

  uint32_t U32() {
    if (!Have(4)) return 0;
    uint32_t v = static_cast<uint32_t>(data_[at_]) |
                 static_cast<uint32_t>(data_[at_ + 1]) << 8 |
                 static_cast<uint32_t>(data_[at_ + 2]) << 16 |
                 static_cast<uint32_t>(data_[at_ + 3]) << 24;
    at_ += 4;
    return v;
  }

  uint16_t U16() {
    if (!Have(2)) return 0;
    uint16_t v = static_cast<uint16_t>(data_[at_] | data_[at_ + 1] << 8);
    at_ += 2;
    return v;
  }

  // A 16-bit value widened with its sign.
  int32_t S16() { return static_cast<int16_t>(U16()); }

  std::string Bytes(size_t n) {
    if (!Have(n)) return std::string();
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

  // A length word (unsigned) and that many bytes.
  std::string Text() {
    size_t n = U16();
    return Bytes(n);
  }

 private:
  bool Have(size_t n) {
    if (failed_ || size_ - at_ < n) failed_ = true;
    return !failed_;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool failed_ = false;
};

FormatField ReadEntry(ByteReader* in) {
  FormatField f;
  f.Name = in->Text();
  f.Type = in->S16();
  f.Kind = static_cast<uint32_t>(in->S16());
  f.Count = in->S16();
  f.ListName = in->Text();
  f.ListOptions = in->S16();
  f.ListOrderField = in->S16();
  return f;
}

// -40 unless every count is at least 1 and the sizes add up to the stored
// record size. A count below 1 would leave a field without the bytes its
// value copies need.
int32_t CheckSizes(const FormatImage& image) {
  int64_t total = 0;
  for (const FormatField& f : image.Fields) {
    if (f.Count < 1) return DB_FORMAT_MISMATCH;
    total += static_cast<int64_t>(UnitSize(f.Type)) * f.Count;
    if (total > FORMAT_MAX_RECORD_SIZE) return DB_FORMAT_MISMATCH;
  }
  return total == image.RecordSize ? DB_OK : DB_FORMAT_MISMATCH;
}

int32_t Parse(const uint8_t* data, size_t size, FormatImage* image) {
  ByteReader in(data, size);
  image->RecordSize = static_cast<int32_t>(in.U32());
  image->Signature = in.U16();
  std::string name = in.Bytes(FORMAT_BASE_NAME_SIZE);
  image->BaseName = name.substr(0, name.find('\0'));
  int32_t fieldCount = in.S16();
  image->NamedCount = in.S16();
  if (in.failed()) return DB_READ_ERROR;
  if (fieldCount < 1) return DB_FORMAT_MISMATCH;
  // The count is at most 32767 and each entry is checked against the bytes
  // left, so this reservation is bounded.
  image->Fields.reserve(static_cast<size_t>(fieldCount));
  for (int32_t i = 0; i < fieldCount; ++i) {
    image->Fields.push_back(ReadEntry(&in));
    if (in.failed()) return DB_READ_ERROR;
  }
  return CheckSizes(*image);
}

}  // namespace

uint16_t DefinitionSignature(const std::vector<FormatField>& fields) {
  uint16_t sum = 0;
  for (const FormatField& f : fields) {
    if (f.Type == TYPE_REC_INFO || f.Type == TYPE_REC_INFO_EX) break;
    for (char c : f.ListName) {
      uint8_t b = static_cast<uint8_t>(c);
      if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
      int32_t code = b == 0xff ? -1 : b;
      sum = static_cast<uint16_t>(sum + code);
    }
  }
  return sum;
}

std::vector<uint8_t> EncodeFormat(const FormatImage& image) {
  std::vector<uint8_t> out;
  Put32(&out, static_cast<uint32_t>(image.RecordSize));
  Put16(&out, image.Signature);
  std::string name = image.BaseName.substr(0, FORMAT_BASE_NAME_SIZE);
  name.resize(FORMAT_BASE_NAME_SIZE, '\0');
  out.insert(out.end(), name.begin(), name.end());
  Put16(&out, static_cast<uint32_t>(image.Fields.size()));
  Put16(&out, static_cast<uint32_t>(image.NamedCount));
  for (const FormatField& f : image.Fields) {
    PutText(&out, f.Name);
    Put16(&out, static_cast<uint32_t>(f.Type));
    Put16(&out, f.Kind);
    Put16(&out, static_cast<uint32_t>(f.Count));
    PutText(&out, f.ListName);
    Put16(&out, static_cast<uint32_t>(f.ListOptions));
    Put16(&out, static_cast<uint32_t>(f.ListOrderField));
  }
  return out;
}

int32_t DecodeFormat(const uint8_t* data, size_t size, FormatImage* image) {
  *image = FormatImage();
  int32_t result = DB_NO_RESULT;
  try {
    result = Parse(data, size, image);
  } catch (const std::bad_alloc&) {
    result = DB_NO_MEMORY;
  }
  if (result != DB_OK) image->Fields.clear();
  return result;
}

}  // namespace zt
