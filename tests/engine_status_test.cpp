/*
 * Checks StatusMessage as a plain lookup from a status code to its text, with one common text for
 * codes that have none. The first test compares exact texts for chosen codes, and the second
 * sweeps a range of codes to find out which have a text at all.
 */
#include <gtest/gtest.h>

#include "base/Dbstatus.h"

namespace zt {
namespace {

TEST(StatusMessage, TableTextsAndUnknownCodes) {
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {
      {DB_OK, "Database Ok"},
      {DB_RECORD_LOCKED, "Database record locked"},
      {DB_END_OF_FILE, "Search reached end of file"},
      {DB_ACCESS_DENIED, "File access denied"},
      {DB_NOT_OPEN, "File isn't open"},
      {DB_SOCKET_FAILED, "Failed to create socket, have you called WSAStartup"},
      {DB_NAME_TOO_LONG,
       "For backwards compatability database names can only be 8 characters"},
      {DB_NO_RESULT, "Unknown Error"},
      {-6, "Unknown Error"},
      {-52, "Unknown Error"},
      {1, "Unknown Error"},
      {INT32_MIN, "Unknown Error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusMessage(c.code), c.text) << "code " << c.code;
  }
}

TEST(StatusMessage, EveryCodeWithoutTextIsUnknown) {
  const int32_t without[] = {-6, -8, -10, -13, -22, -23, -25, -26, -27, -32, -35, -44};
  for (int32_t code : without) EXPECT_EQ(StatusMessage(code), "Unknown Error");
  // Checks both directions: a listed code must have no text and an unlisted one must have some, so
  // a text added or lost between 0 and -51 fails here.
  for (int32_t code = 0; code >= -51; --code) {
    bool listed = std::find(std::begin(without), std::end(without), code) != std::end(without);
    EXPECT_EQ(StatusMessage(code) == "Unknown Error", listed) << "code " << code;
  }
}

}  // namespace
}  // namespace zt
