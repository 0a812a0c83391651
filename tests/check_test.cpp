/*
 * Runs one table of single-setting cases in two ways: in process through checkSettings and
 * formatCheckReport, and through the built service, first with --check and then as a real start.
 * Both ways begin with goodEnvironment, which draws no finding by itself, so whatever is reported
 * comes from the one setting a case overrides. reportOf turns the finding of a case into the whole
 * report, and lastLine cuts the refusal out of the service's error output. One more test sets
 * three bad values at once, which the table cannot express.
 */
#include "check.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "e2e/service.h"
#include "settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvo::test {
namespace {

using std::chrono::seconds;

// Given to every case, so that the cookie key never adds a finding of its own.
constexpr const char* kCookieSecret = "0123456789abcdef0123456789abcdef";

// One value of one setting: what the check reports for it (nothing, "error: ..." or
// "warning: ..."), and the last line start-up writes when it refuses to serve with it (empty:
// start-up takes it and serves).
struct SettingCase {
    // Also the key under which the value replaces the one in goodEnvironment, as happens with
    // PORT.
    std::string name;
    std::string value;
    // The prefix carries meaning: "error: " makes --check exit with 1, while a warning or an empty
    // finding leaves the exit status at 0.
    std::string finding;
    // Compared with timestamps removed, but with the "Failed to ..." prefix of the start-up stage
    // kept.
    std::string fatal;
};

// Every setting of --help, good values and bad ones. `dir` holds the blocked-hosts file.
std::vector<SettingCase> settingCases(const TempDir& dir) {
    // Only blocked.txt is written. missing.txt is named below but never created, which gives the
    // case of a file that cannot be read. `dir` has to outlive the cases, since they hold paths
    // into it.
    dir.write("blocked.txt", "example.com\n");
    const std::string blocked = dir.file("blocked.txt");
    const std::string missing = dir.file("missing.txt");
    // The good PORT case is really listened on in the test that starts the service, so a fixed
    // number could collide with something else on the machine.
    const std::string port = std::to_string(freePort());
    // Start-up refuses at one of two stages, and the prefix tells which. PORT,
    // QUORVO_METRICS_LISTEN and QUORVO_DRAIN_SECONDS fail while running; the other settings here
    // that are refused fail while initializing.
    const std::string init = "Failed to initialize app: ";
    const std::string run = "Failed to run app: ";
    // Several bad values sit right next to the limit: 65536 is one above the highest port, 63 one
    // below the least memory budget, and 3601 one above the longest drain time. When a limit or a
    // message changes, the finding and the fatal text of a case have to change together.
    return {
        {"PORT", port, "", ""},
        {"PORT", "80x", "error: PORT: listen tcp :80x: unknown port",
         run + "listen tcp :80x: unknown port"},
        {"PORT", "65536", "error: PORT: listen tcp :65536: invalid port",
         run + "listen tcp :65536: invalid port"},
        {"QUORVO_LISTEN", "127.0.0.1", "", ""},
        {"QUORVO_LISTEN", "localhost",
         "error: QUORVO_LISTEN: \"localhost\" is not an IPv4 or IPv6 address",
         init + "QUORVO_LISTEN: \"localhost\" is not an IPv4 or IPv6 address"},
        {"QUORVO_TRUSTED_PROXIES", "127.0.0.1,10.0.0.0/8", "", ""},
        {"QUORVO_TRUSTED_PROXIES", "10.0.0.0/33",
         "error: QUORVO_TRUSTED_PROXIES: \"10.0.0.0/33\" is not an address or CIDR range",
         init + "QUORVO_TRUSTED_PROXIES: \"10.0.0.0/33\" is not an address or CIDR range"},
        {"QUORVO_PUBLIC_URL", "https://go.example.org", "", ""},
        {"QUORVO_PUBLIC_URL", "go.example.org",
         "error: QUORVO_PUBLIC_URL: \"go.example.org\" is not an http or https URL",
         init + "QUORVO_PUBLIC_URL: \"go.example.org\" is not an http or https URL"},
        {"QUORVO_MEMORY_BUDGET", "64", "", ""},
        {"QUORVO_MEMORY_BUDGET", "63",
         "error: QUORVO_MEMORY_BUDGET must be a whole number of MiB, at least 64: \"63\"",
         init + "QUORVO_MEMORY_BUDGET must be a whole number of MiB, at least 64: \"63\""},
        {"QUORVO_MEMORY_BUDGET", "1.5",
         "error: QUORVO_MEMORY_BUDGET must be a whole number of MiB, at least 64: \"1.5\"",
         init + "QUORVO_MEMORY_BUDGET must be a whole number of MiB, at least 64: \"1.5\""},
        {"QUORVO_SIGNIN_REQUIRED", "true", "", ""},
        {"QUORVO_SIGNIN_REQUIRED", "0", "", ""},
        {"QUORVO_SIGNIN_REQUIRED", "yes",
         "error: invalid QUORVO_SIGNIN_REQUIRED \"yes\": want 1 or 0",
         init + "invalid QUORVO_SIGNIN_REQUIRED \"yes\": want 1 or 0"},
        {"QUORVO_URL_SCHEMES", "http, HTTPS", "", ""},
        {"QUORVO_URL_SCHEMES", "http,,https",
         "error: invalid QUORVO_URL_SCHEMES \"http,,https\": want schemes such as http,https",
         init + "invalid QUORVO_URL_SCHEMES \"http,,https\": want schemes such as http,https"},
        {"QUORVO_MAX_URL_BYTES", "1", "", ""},
        {"QUORVO_MAX_URL_BYTES", "0", "error: invalid QUORVO_MAX_URL_BYTES \"0\"",
         init + "invalid QUORVO_MAX_URL_BYTES \"0\""},
        {"QUORVO_MAX_URL_BYTES", "8k", "error: invalid QUORVO_MAX_URL_BYTES \"8k\"",
         init + "invalid QUORVO_MAX_URL_BYTES \"8k\""},
        {"QUORVO_BLOCKED_HOSTS", blocked, "", ""},
        {"QUORVO_BLOCKED_HOSTS", missing, "error: cannot read blocked hosts file " + missing,
         init + "cannot read blocked hosts file " + missing},
        {"QUORVO_RATE_LIMIT", "5/10s", "", ""},
        {"QUORVO_RATE_LIMIT", "30",
         "error: invalid QUORVO_RATE_LIMIT: invalid rate limit \"30\": want N/PERIOD, for "
         "example 30/min",
         init + "invalid QUORVO_RATE_LIMIT: invalid rate limit \"30\": want N/PERIOD, for "
                "example 30/min"},
        {"QUORVO_API", "1", "", ""},
        {"QUORVO_API", "false", "", ""},
        {"QUORVO_API", "on", "error: invalid QUORVO_API \"on\": want 1 or 0",
         init + "invalid QUORVO_API \"on\": want 1 or 0"},
        // Its good values need QUORVO_API=1 as well, which a case of one setting cannot set.
        {"QUORVO_API_CORS_ORIGINS", "https://a.example/app",
         "error: QUORVO_API_CORS_ORIGINS: \"https://a.example/app\" has a path",
         init + "QUORVO_API_CORS_ORIGINS: \"https://a.example/app\" has a path"},
        {"QUORVO_API_CORS_ORIGINS", "https://a.example",
         "error: QUORVO_API_CORS_ORIGINS: needs QUORVO_API=1, the API it opens to other origins",
         init + "QUORVO_API_CORS_ORIGINS: needs QUORVO_API=1, the API it opens to other origins"},
        {"QUORVO_METRICS_LISTEN", "127.0.0.1:0", "", ""},
        {"QUORVO_METRICS_LISTEN", "9464",
         "error: QUORVO_METRICS_LISTEN: listen tcp 9464: missing port in address",
         run + "listen tcp 9464: missing port in address"},
        {"QUORVO_METRICS_LISTEN", "localhost:9464",
         "error: QUORVO_METRICS_LISTEN: listen tcp localhost:9464: invalid IP address",
         run + "listen tcp localhost:9464: invalid IP address"},
        {"QUORVO_DRAIN_SECONDS", "0", "", ""},
        {"QUORVO_DRAIN_SECONDS", "3600", "", ""},
        {"QUORVO_DRAIN_SECONDS", "3601",
         "error: QUORVO_DRAIN_SECONDS must be a whole number of seconds from 0 to 3600, not "
         "\"3601\"",
         run + "QUORVO_DRAIN_SECONDS must be a whole number of seconds from 0 to 3600, not "
               "\"3601\""},
        {"QUORVO_DRAIN_SECONDS", "5s",
         "error: QUORVO_DRAIN_SECONDS must be a whole number of seconds from 0 to 3600, not "
         "\"5s\"",
         run + "QUORVO_DRAIN_SECONDS must be a whole number of seconds from 0 to 3600, not "
               "\"5s\""},
        // Start-up takes any value of these two; only 1 switches them on.
        {"QUORVO_CLICKS", "1", "", ""},
        {"QUORVO_CLICKS", "0", "", ""},
        {"QUORVO_CLICKS", "true",
         "warning: QUORVO_CLICKS is \"true\", not 1: the setting stays off", ""},
        {"QUORVO_EXPORT", "1", "", ""},
        {"QUORVO_EXPORT", "yes", "warning: QUORVO_EXPORT is \"yes\", not 1: the setting stays off",
         ""},
    };
}

// A configuration that draws no finding: every setting of --help unset, then the store, the
// port, the cookie key and GitHub's application given.
std::map<std::string, std::string> goodEnvironment(const TempDir& dir, const std::string& port) {
    // The port is passed as text, not as a number, so that a case can hand over a malformed one
    // such as "80x". The database path is the same for every call with one `dir`, so the cases of
    // one test share it.
    return {{"DB_PATH", dir.file("links.db")},
            {"PORT", port},
            {"COOKIE_SECRET", kCookieSecret},
            {"GITHUB_CLIENT_ID", "id"},
            {"GITHUB_CLIENT_SECRET", "secret"},
            {"GITHUB_REDIRECT_URL", "https://go.example.org/callback"}};
}

// The report for one finding (or none) alone.
std::string reportOf(const std::string& finding) {
    if (finding.empty()) return "ok: no errors or warnings\n";
    const bool error = finding.starts_with("error: ");
    // Whatever does not begin with "error: " is counted as a warning. The finding "warning: x"
    // gives "warning: x", a line feed and "0 errors, 1 warning"; the noun is singular only for a
    // count of one.
    return finding + (error ? "\n1 error, 0 warnings\n" : "\n0 errors, 1 warning\n");
}

// The last line of a text, without its line feed.
std::string lastLine(std::string text) {
    // Without this step a text that ends in a line feed would give an empty last line. "a\nb\n"
    // becomes "a\nb", the last line feed is then at 1, and the text from 2 on is "b".
    if (text.ends_with('\n')) text.pop_back();
    return text.substr(text.rfind('\n') + 1);  // npos + 1 is 0
}

TEST(CheckSettings, ReportsEachSettingInTheWordsStartupRefusesItWith) {
    TempDir dir;
    const auto cases = settingCases(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        // A deque builds each ScopedEnv in place and does not move the earlier ones as it grows at
        // the end, which a vector would have to do.
        std::deque<ScopedEnv> env;
        // Clearing comes first, so that a setting from the shell that runs the tests cannot add a
        // finding. The names are passed as C strings and must therefore be null-terminated.
        for (const auto& setting : kSettings) env.emplace_back(setting.name.data(), nullptr);
        for (const auto& [name, value] : goodEnvironment(dir, "8080")) {
            env.emplace_back(name.c_str(), value.c_str());
        }
        // Set after the good values so that it wins over them, and, being declared last, destroyed
        // before the deque that holds them.
        ScopedEnv under(c.name.c_str(), c.value.c_str());
        // With true as the second argument the report is expected without the note about a missing
        // .env file that the binary prints in the test further down.
        EXPECT_EQ(formatCheckReport(checkSettings(), true), reportOf(c.finding));
    }
}

TEST(CheckSettings, ReportsEveryBadSettingNotOnlyTheFirst) {
    TempDir dir;
    std::deque<ScopedEnv> env;
    for (const auto& setting : kSettings) env.emplace_back(setting.name.data(), nullptr);
    for (const auto& [name, value] : goodEnvironment(dir, "8080")) {
        env.emplace_back(name.c_str(), value.c_str());
    }
    ScopedEnv signin("QUORVO_SIGNIN_REQUIRED", "yes");
    ScopedEnv rate("QUORVO_RATE_LIMIT", "30");
    ScopedEnv api("QUORVO_API", "2");
    // The whole text is compared, so the order counts too: sign-in, rate limit, API, and then the
    // total of three errors.
    EXPECT_EQ(formatCheckReport(checkSettings(), true),
              "error: invalid QUORVO_SIGNIN_REQUIRED \"yes\": want 1 or 0\n"
              "error: invalid QUORVO_RATE_LIMIT: invalid rate limit \"30\": want N/PERIOD, for "
              "example 30/min\n"
              "error: invalid QUORVO_API \"2\": want 1 or 0\n"
              "3 errors, 0 warnings\n");
}

// The same table through the built binary: `--check` exits 1 exactly where start-up refuses to
// serve, and start-up's last line is the check's text.
TEST(CheckSettings, AgreesWithStartupOnEveryValue) {
    TempDir dir;
    const auto cases = settingCases(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        // A PORT case needs its own value here, good or bad. The other cases get a fresh free port
        // each, so one service does not depend on the port of the one before being released.
        const std::string port = c.name == "PORT" ? c.value : std::to_string(freePort());
        auto env = goodEnvironment(dir, port);
        env[c.name] = c.value;

        Service check(dir, env, {"--check"});
        // The check has to end by itself. If it is still running after 20 seconds the result is
        // empty and the test stops here.
        auto checked = check.process().wait(seconds(20));
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(*checked, c.finding.starts_with("error: ") ? 1 : 0);
        EXPECT_EQ(check.process().out(),
                  "note: no .env file found: the settings come from the "
                  "environment\n" +
                      reportOf(c.finding));

        Service service(dir, env);
        // Cases with a warning take this branch as well: QUORVO_CLICKS=true is reported by the
        // check, yet start-up serves with it.
        if (c.fatal.empty()) {
            // The port is parsed only here, where it is known to be a number in range: "80x" and
            // "65536" both have a fatal text and never reach this line.
            EXPECT_TRUE(service.waitUntilServing(std::stoi(port))) << service.process().err();
            // A serving process does not exit by itself, so it is ended here and the checks of
            // exit status and last line are skipped.
            service.process().kill();
            continue;
        }
        auto status = service.process().wait(seconds(20));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        // Other log lines may come before the refusal, and timestamps differ from run to run, so
        // only the last line without its time is compared.
        EXPECT_EQ(lastLine(withoutTimestamps(service.process().err())), c.fatal);
    }
}

}  // namespace
}  // namespace quorvo::test
