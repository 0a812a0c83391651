/*
 * Judges the service's settings without serving and turns the result into a report and an exit
 * status. Each check appends its findings to one shared vector, so the report lists them in the
 * order checkSettings() calls the checks, and one bad setting does not hide the next group. Values
 * are read through the functions start-up uses, which keeps the two in agreement. runCheck() ties
 * it together: apply .env, collect, print, then derive the status from the errors alone.
 */
#include "check.h"

#include "api_cors.h"
#include "api_keys.h"
#include "app.h"
#include "client_address.h"
#include "drain.h"
#include "link_policy.h"
#include "platform/dotenv.h"
#include "platform/log.h"
#include "platform/memory_budget.h"
#include "platform/server.h"
#include "public_origin.h"
#include "store.h"

namespace quorvo {
namespace {

// Compared with the secret's length in bytes: 31 gives a warning, 32 passes. The warning text
// below spells the number out, so change both together.
constexpr std::size_t kMinCookieSecret = 32;

void checkStore(std::vector<Finding>& findings) {
    // Handled apart from a store that fails to open, so that an unset path gets its own message
    // and no open is attempted.
    if (envValue("DB_PATH").empty()) {
        findings.push_back({Finding::Level::Error, "DB_PATH is not set"});
        return;
    }
    auto db = initDB();
    if (!db) findings.push_back({Finding::Level::Error, "DB_PATH is unusable: " + db.error().text});
}

// Adds the failure of a setting that start-up would refuse, if it has one.
template <class T>
void refuseOnFailure(std::vector<Finding>& findings, const Result<T>& setting,
                     std::string_view prefix = {}) {
    // Only the failure's text is used and a good value is dropped, so one helper serves settings
    // of different types. The prefix names the setting where the failure text comes from a general
    // address check.
    if (!setting)
        findings.push_back({Finding::Level::Error, std::string(prefix) + setting.error().text});
}

void checkNetwork(std::vector<Finding>& findings) {
    auto listen = listenAddressSetting();
    refuseOnFailure(findings, listen);
    refuseOnFailure(findings, configureTrustedProxies());
    refuseOnFailure(findings, configurePublicOrigin());
    // The public listener's address, when QUORVO_LISTEN reads: a PORT that is no port or service
    // name stops serving at its start.
    if (listen) {
        // The port is judged together with the address, as Run() joins them: "::1" and "8080" are
        // checked as "[::1]:8080". When QUORVO_LISTEN itself is refused this step is skipped, so a
        // bad PORT shows up only after that is corrected.
        refuseOnFailure(findings,
                        Server::checkAddress(publicListenTarget(*listen, envValue("PORT"))),
                        "PORT: ");
    }
}

// The settings read as start-up reads them after the store: the memory budget, the rules of a
// public instance, the API, the graceful stop and the metrics listener.
void checkServiceSettings(std::vector<Finding>& findings) {
    refuseOnFailure(findings, parseMemoryBudget(envValue("QUORVO_MEMORY_BUDGET")));
    // The link rules are checked one by one rather than through LinkPolicy::fromEnvironment(), so
    // several bad values each get their own error in a single run.
    refuseOnFailure(findings, LinkPolicy::signinRequiredSetting());
    refuseOnFailure(findings, LinkPolicy::urlSchemesSetting());
    refuseOnFailure(findings, LinkPolicy::maxUrlBytesSetting());
    refuseOnFailure(findings, LinkPolicy::blockedHostsSetting());
    refuseOnFailure(findings, LinkPolicy::rateLimitSetting());
    refuseOnFailure(findings, apiSettingFromEnvironment());
    refuseOnFailure(findings, ApiCors::fromEnvironment());
    refuseOnFailure(findings, parseDrainSeconds(envValue("QUORVO_DRAIN_SECONDS")));
    // An empty value means the listener was not asked for, so there is no address to judge.
    if (std::string metrics = envValue("QUORVO_METRICS_LISTEN"); !metrics.empty()) {
        refuseOnFailure(findings, Server::checkAddress(metrics), "QUORVO_METRICS_LISTEN: ");
    }
}

// QUORVO_CLICKS and QUORVO_EXPORT never stop start-up: a value other than 1 leaves them off,
// which an operator who wrote "true" or "yes" would not expect.
void checkSwitches(std::vector<Finding>& findings) {
    for (const char* name : {"QUORVO_CLICKS", "QUORVO_EXPORT"}) {
        const std::string value = envValue(name);
        // Empty and "0" are plain ways to say off and pass silently. "true" for QUORVO_CLICKS
        // falls through and is reported as `QUORVO_CLICKS is "true", not 1: the setting stays
        // off`.
        if (switchedOnByOne(name) || value.empty() || value == "0") continue;
        findings.push_back({Finding::Level::Warning, std::string(name) + " is \"" + value +
                                                         "\", not 1: the setting stays off"});
    }
}

void checkCookieSecret(std::vector<Finding>& findings) {
    std::string secret = envValue("COOKIE_SECRET");
    // Tested before the length, so an unset secret gives one warning and not a second one about 0
    // bytes.
    if (secret.empty()) {
        findings.push_back({Finding::Level::Warning,
                            "COOKIE_SECRET is not set: a random key is drawn at each start, so "
                            "every restart signs everybody out"});
    } else if (secret.size() < kMinCookieSecret) {
        findings.push_back({Finding::Level::Warning,
                            "COOKIE_SECRET is " + std::to_string(secret.size()) +
                                " bytes, under 32: sign-in cookies can be forged by guessing it"});
    }
}

void checkGithub(std::vector<Finding>& findings) {
    for (const char* name : {"GITHUB_CLIENT_ID", "GITHUB_CLIENT_SECRET", "GITHUB_REDIRECT_URL"}) {
        if (envValue(name).empty()) {
            findings.push_back(
                {Finding::Level::Warning,
                 std::string(name) + " is empty: signing in with GitHub cannot work"});
        }
    }
    std::string redirect = envValue("GITHUB_REDIRECT_URL");
    // An empty value was already reported by the loop above. The suffix matches the "/callback"
    // route that SetupRoutes() registers; a trailing slash, as in "/callback/", is warned about
    // too.
    if (!redirect.empty() && !redirect.ends_with("/callback")) {
        findings.push_back(
            {Finding::Level::Warning,
             "GITHUB_REDIRECT_URL \"" + redirect +
                 "\" does not end in /callback: GitHub would send people elsewhere"});
    }
}

}  // namespace

std::vector<Finding> checkConfiguration(bool& dotEnvFound) {
    // Must run before the checks, which look at the process environment and not at the file.
    dotEnvFound = applyDotEnv(".env");
    return checkSettings();
}

std::vector<Finding> checkSettings() {
    std::vector<Finding> findings;
    checkStore(findings);
    checkNetwork(findings);
    checkServiceSettings(findings);
    checkSwitches(findings);
    checkCookieSecret(findings);
    checkGithub(findings);
    if (envValue("PORT").empty()) {
        findings.push_back(
            {Finding::Level::Warning, "PORT is empty: the system picks a free port at each start"});
    }
    return findings;
}

std::string formatCheckReport(const std::vector<Finding>& findings, bool dotEnvFound) {
    std::string out;
    // The note is not a finding: it is left out of the counts, and the report can still end with
    // the ok line.
    if (!dotEnvFound) out += "note: no .env file found: the settings come from the environment\n";
    int errors = 0;
    int warnings = 0;
    for (const auto& finding : findings) {
        const bool error = finding.level == Finding::Level::Error;
        (error ? errors : warnings) += 1;
        out.append(error ? "error: " : "warning: ").append(finding.text).append("\n");
    }
    if (errors == 0 && warnings == 0) return out + "ok: no errors or warnings\n";
    // Adds the plural "s" for any number but 1, zero included: one error and no warnings reads "1
    // error, 0 warnings".
    auto count = [](int n, const char* one) {
        return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
    };
    return out + count(errors, "error") + ", " + count(warnings, "warning") + "\n";
}

int runCheck() {
    bool dotEnvFound = false;
    auto findings = checkConfiguration(dotEnvFound);
    writeAll(1, formatCheckReport(findings, dotEnvFound));
    for (const auto& finding : findings) {
        // One error is enough for status 1. Warnings alone leave it at 0, so a script that tests
        // the status must read the report to notice them.
        if (finding.level == Finding::Level::Error) return 1;
    }
    return 0;
}

}  // namespace quorvo
