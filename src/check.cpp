#include "check.h"

#include "app.h"
#include "client_address.h"
#include "platform/dotenv.h"
#include "platform/log.h"
#include "public_origin.h"
#include "store.h"

namespace quorvo {
namespace {

constexpr std::size_t kMinCookieSecret = 32;

void checkStore(std::vector<Finding>& findings) {
    if (envValue("DB_PATH").empty()) {
        findings.push_back({Finding::Level::Error, "DB_PATH is not set"});
        return;
    }
    auto db = initDB();
    if (!db) findings.push_back({Finding::Level::Error, "DB_PATH is unusable: " + db.error().text});
}

void checkNetwork(std::vector<Finding>& findings) {
    auto refused = [&](const Failure& failure) {
        findings.push_back({Finding::Level::Error, failure.text});
    };
    if (auto listen = listenAddressSetting(); !listen) refused(listen.error());
    if (auto proxies = configureTrustedProxies(); !proxies) refused(proxies.error());
    if (auto origin = configurePublicOrigin(); !origin) refused(origin.error());
}

void checkCookieSecret(std::vector<Finding>& findings) {
    std::string secret = envValue("COOKIE_SECRET");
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
    if (!redirect.empty() && !redirect.ends_with("/callback")) {
        findings.push_back(
            {Finding::Level::Warning,
             "GITHUB_REDIRECT_URL \"" + redirect +
                 "\" does not end in /callback: GitHub would send people elsewhere"});
    }
}

}  // namespace

std::vector<Finding> checkConfiguration(bool& dotEnvFound) {
    dotEnvFound = applyDotEnv(".env");
    std::vector<Finding> findings;
    checkStore(findings);
    checkNetwork(findings);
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
    if (!dotEnvFound) out += "note: no .env file found: the settings come from the environment\n";
    int errors = 0;
    int warnings = 0;
    for (const auto& finding : findings) {
        const bool error = finding.level == Finding::Level::Error;
        (error ? errors : warnings) += 1;
        out.append(error ? "error: " : "warning: ").append(finding.text).append("\n");
    }
    if (errors == 0 && warnings == 0) return out + "ok: no errors or warnings\n";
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
        if (finding.level == Finding::Level::Error) return 1;
    }
    return 0;
}

}  // namespace quorvo
