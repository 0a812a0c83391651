/*
 * Holds the settings table against the documentation: every entry of kSettings needs its
 * backquoted name in the README table and an assignment in .env.example.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace quorvo {
namespace {

// A file of the source tree, read whole.
std::string sourceFile(const std::string& name) {
    // The fixtures path must lie two levels below the root and have no trailing slash, which would
    // use up one parent_path().
    const auto root = std::filesystem::path(QUORVO_TEST_FIXTURES).parent_path().parent_path();
    std::ifstream in(root / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(Settings, EverySettingOfHelpIsInTheReadmeTableAndTheExampleFile) {
    const std::string readme = sourceFile("README.md");
    const std::size_t start = readme.find("| variable | meaning |");
    ASSERT_NE(start, std::string::npos);
    const std::string table = readme.substr(start, readme.find("\n\n", start) - start);
    const std::string example = sourceFile(".env.example");
    for (const auto& setting : kSettings) {
        const std::string name(setting.name);
        SCOPED_TRACE(name);
        EXPECT_NE(table.find("`" + name + "`"), std::string::npos);
        // An optional # lets a commented-out assignment count too.
        EXPECT_TRUE(std::regex_search(example, std::regex("(^|\\n)#?" + name + "=")));
    }
}

}  // namespace
}  // namespace quorvo
