// The development record service itself: the token, and the document kept in a file across
// restarts, with a failed write answered as a failure rather than as stored.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/record_service_process.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;
using test::RecordServiceProcess;

bool write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

TEST(RecordService, ChecksTheBearerToken) {
    RecordServiceProcess service("dogru");
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(service.call("GET", "/db", "", false).status, 401);
    EXPECT_EQ(service.call("PUT", "/db", "{}", false).status, 401);
    EXPECT_EQ(service.call("POST", "/control", "{\"clear_document\": true}", false).status, 401);
    EXPECT_EQ(service.call("GET", "/db").status, 404);
    EXPECT_EQ(service.call("PUT", "/db", "{\"a\": 1}").status, 200);
    EXPECT_EQ(service.call("GET", "/db").body, "{\"a\": 1}");
}

TEST(RecordService, KeepsTheDocumentInItsFileAcrossRestarts) {
    const test::TempDir dir("rs");
    const fs::path file = dir / "db.json";
    {
        RecordServiceProcess service("t", {"--file", file.string()});
        ASSERT_TRUE(service.ok());
        EXPECT_EQ(service.call("GET", "/db").status, 404);
        ASSERT_EQ(service.call("PUT", "/db", "{\n\t\"ğ\": 1\n}").status, 200);
    }
    {
        RecordServiceProcess service("t", {"--file", file.string()});
        ASSERT_TRUE(service.ok());
        const auto answer = service.call("GET", "/db");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "{\n\t\"ğ\": 1\n}");
    }
    {
        // A file it cannot write (its folder is a plain file): the PUT is not claimed as stored.
        ASSERT_TRUE(write_text(dir / "not-a-folder", "x"));
        RecordServiceProcess service("t", {"--file", (dir / "not-a-folder" / "db.json").string()});
        ASSERT_TRUE(service.ok());
        EXPECT_EQ(service.call("PUT", "/db", "yeni").status, 500);
        EXPECT_EQ(service.call("GET", "/db").status, 404);
    }
}

}  // namespace
}  // namespace talvor
