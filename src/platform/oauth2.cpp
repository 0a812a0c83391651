/*
 * Runs the client side of an OAuth 2.0 code flow, from the authorization URL to requests that
 * carry the access token. exchangeCode and renewToken only gather form members; both go through
 * requestToken, which settles how the client authenticates, then sendTokenRequest and
 * readTokenAnswer. sendWithToken renews first when the token is about to expire. Failures come
 * back as Result values, and the only state kept between calls is the AuthStyleMemory the settings
 * point to.
 */
#include "platform/oauth2.h"

#include <charconv>
#include <utility>

#include "platform/form.h"
#include "platform/json.h"
#include "platform/url.h"

namespace quorvo {

namespace {

// Members of a form body or query, kept in byte order of their names, which is
// the order they are written in.
using FormMembers = std::map<std::string, std::string, std::less<>>;

// Names and values are both escaped, so an "&" or "=" inside one can't be taken for a separator.
std::string encodeMembers(const FormMembers& members) {
    std::string encoded;
    for (const auto& [name, value] : members) {
        if (!encoded.empty()) encoded += '&';
        encoded.append(queryEscape(name)).append("=").append(queryEscape(value));
    }
    return encoded;
}

// Base64 with the standard alphabet and "=" padding.
std::string base64(std::string_view bytes) {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of 3 bytes gives 4 characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
        // sign over the higher bits. "Man" becomes 0x4D616E, whose four 6-bit parts 19, 22, 5 and
        // 46 give "TWFu".
        const unsigned triple = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[triple >> 18 & 0x3F];
        out += kAlphabet[triple >> 12 & 0x3F];
        out += kAlphabet[triple >> 6 & 0x3F];
        out += kAlphabet[triple & 0x3F];
    }
    // One or two bytes remain at most; the missing ones count as zero bits and padding fills the
    // group: "M" gives "TQ==" and "Ma" gives "TWE=".
    const size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned triple = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[triple >> 18 & 0x3F];
        out += kAlphabet[triple >> 12 & 0x3F];
        out += left == 2 ? kAlphabet[triple >> 6 & 0x3F] : '=';
        out += '=';
    }
    return out;
}

// A form-encoded token answer. Unlike request forms, which skip what does not
// decode, a pair that does not decode makes the whole answer unreadable.
Result<FormMembers> parseFormAnswer(std::string_view body) {
    FormMembers members;
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view piece = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (piece.empty()) continue;
        // Checked before decoding, so only a bare semicolon fails; one written as %3B passes.
        if (piece.find(';') != std::string_view::npos) return Failure{"semicolon in form answer"};
        const size_t eq = piece.find('=');
        // Without a "=" the whole piece is the name, as substr takes npos as the rest, and the
        // value is empty.
        auto name = queryUnescape(piece.substr(0, eq));
        auto value = queryUnescape(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
        if (!name || !value) return Failure{"bad escape in form answer"};
        members.try_emplace(std::move(*name), std::move(*value));  // the first value counts
    }
    return members;
}

// An absent member and an empty one look the same to callers, which treat both as not given.
std::string memberOf(const FormMembers& members, std::string_view name) {
    auto it = members.find(name);
    return it == members.end() ? std::string() : it->second;
}

// "expires_in" as a decimal integer; anything else reads as 0 (no lifetime given).
std::int64_t secondsToLive(std::string_view text) {
    std::int64_t seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The end check refuses trailing text such as "3600s", and a number too large for 64 bits
    // arrives as an error.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return seconds;
}

// Shared by token requests and requests sent with a token, so both follow the same CA file and
// time limits and differ only in the body limit.
HttpsOptions transport(const OAuth2Config& config, std::size_t maxBody) {
    HttpsOptions options;
    options.caFile = config.CAFile;
    options.connectTimeout = config.ConnectTimeout;
    options.totalTimeout = config.TotalTimeout;
    options.maxBody = maxBody;
    return options;
}

// One token request, the client authenticated the given way (Header or Form).
Result<OAuth2Token> sendTokenRequest(const OAuth2Config& config, FormMembers members,
                                     AuthStyle way) {
    HttpsRequest request;
    request.method = "POST";
    request.url = config.TokenURL;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (way == AuthStyle::Header) {
        // Both parts are escaped before they are joined, so the colon between them is the only
        // one: an id of "a:b" goes in as "a%3Ab".
        const std::string credentials =
            queryEscape(config.ClientID) + ":" + queryEscape(config.ClientSecret);
        request.headers.emplace_back("Authorization", "Basic " + base64(credentials));
    } else {
        // members is this call's own copy, so the credentials added here don't reach another
        // attempt made from the same members.
        if (!config.ClientID.empty()) members["client_id"] = config.ClientID;
        if (!config.ClientSecret.empty()) members["client_secret"] = config.ClientSecret;
    }
    request.body = encodeMembers(members);

    auto answer = httpsSend(request, transport(config, kMaxTokenAnswer));
    if (!answer) return answer.error().wrap("token request");
    return readTokenAnswer(*answer);
}

// The token request, its way chosen by the settings or the memory, or probed.
Result<OAuth2Token> requestToken(const OAuth2Config& config, const FormMembers& members) {
    // An explicit Style goes first and leaves the memory unread; way stays empty only when
    // AutoDetect has nothing to go by.
    std::optional<AuthStyle> way;
    if (config.Style != AuthStyle::AutoDetect) {
        way = config.Style;
    } else if (config.Memory) {
        way = config.Memory->lookup(config.TokenURL);
    }
    // A known way is tried once and its failure is final; there is no fallback to the other way.
    if (way) return sendTokenRequest(config, members, *way);

    // Called only after a success, so a probe that fails both ways leaves the memory as it was and
    // the next call probes again.
    auto remember = [&config](AuthStyle found) {
        if (config.Memory) config.Memory->store(config.TokenURL, found);
    };
    auto viaHeader = sendTokenRequest(config, members, AuthStyle::Header);
    if (viaHeader) {
        remember(AuthStyle::Header);
        return viaHeader;
    }
    // Reached after any failure of the first attempt, a transport failure included, so one probe
    // may send two requests.
    auto viaForm = sendTokenRequest(config, members, AuthStyle::Form);
    if (viaForm) remember(AuthStyle::Form);
    return viaForm;
}

}  // namespace

// ---------------------------------------------------------------------------
// The memory of ways

std::optional<AuthStyle> AuthStyleMemory::lookup(std::string_view tokenURL) const {
    // The way is copied out before the guard lets go, so no iterator is used outside the lock.
    std::lock_guard guard(lock_);
    auto it = styles_.find(tokenURL);
    if (it == styles_.end()) return std::nullopt;
    return it->second;
}

// When two threads probe the same URL at once, both may store, and the later one stands.
void AuthStyleMemory::store(std::string_view tokenURL, AuthStyle style) {
    std::lock_guard guard(lock_);
    styles_.insert_or_assign(std::string(tokenURL), style);
}

// ---------------------------------------------------------------------------
// The flow

std::string authCodeURL(const OAuth2Config& config, std::string_view state) {
    FormMembers members;
    members["client_id"] = config.ClientID;
    if (!config.RedirectURL.empty()) members["redirect_uri"] = config.RedirectURL;
    members["response_type"] = "code";
    if (!config.Scopes.empty()) {
        std::string scope;
        for (const auto& each : config.Scopes) {
            if (!scope.empty()) scope += ' ';
            scope += each;
        }
        members["scope"] = std::move(scope);
    }
    members["state"] = std::string(state);

    // An AuthURL ending in "/auth?x=1" continues with "&client_id=", one ending in "/auth" with
    // "?client_id=".
    const char joint = config.AuthURL.find('?') == std::string::npos ? '?' : '&';
    return config.AuthURL + joint + encodeMembers(members);
}

Result<OAuth2Token> exchangeCode(const OAuth2Config& config, std::string_view code) {
    FormMembers members;
    members["code"] = std::string(code);
    members["grant_type"] = "authorization_code";
    if (!config.RedirectURL.empty()) members["redirect_uri"] = config.RedirectURL;
    return requestToken(config, members);
}

Result<OAuth2Token> renewToken(const OAuth2Config& config, std::string_view refreshToken) {
    FormMembers members;
    members["grant_type"] = "refresh_token";
    members["refresh_token"] = std::string(refreshToken);
    auto token = requestToken(config, members);
    // Without this the caller would lose its means of renewing again whenever the answer leaves
    // the refresh token out.
    if (token && token->RefreshToken.empty()) token->RefreshToken = std::string(refreshToken);
    return token;
}

Result<OAuth2Token> readTokenAnswer(const HttpsResponse& answer) {
    // Comes before the parsing because a form body that was cut short can still parse, with a
    // shortened token in it.
    if (!answer.bodyFailure.empty()) {
        return Failure{"reading the token answer failed: " + answer.bodyFailure};
    }

    const std::string type = mediaType(answer.contentType);
    // Both formats end up in this one map, so the checks further down don't depend on how the
    // answer was written.
    FormMembers members;
    if (type == "application/x-www-form-urlencoded" || type == "text/plain") {
        auto parsed = parseFormAnswer(answer.body);
        if (!parsed) return parsed.error().wrap("token answer");
        members = std::move(*parsed);
    } else {
        auto parsed = readJsonObjectTexts(answer.body);
        if (!parsed) return parsed.error().wrap("token answer");
        members = std::move(*parsed);
    }

    // The status is looked at after the parse, so an error page that doesn't parse is reported as
    // a parse failure and not by its status.
    if (answer.status < 200 || answer.status > 299) {
        return Failure{"token answer has status " + std::to_string(answer.status)};
    }
    if (std::string error = memberOf(members, "error"); !error.empty()) {
        return Failure{"token answer holds error " + error};
    }

    OAuth2Token token;
    token.AccessToken = memberOf(members, "access_token");
    if (token.AccessToken.empty()) return Failure{"token answer holds no access_token"};
    token.TokenType = memberOf(members, "token_type");
    token.RefreshToken = memberOf(members, "refresh_token");
    token.ExpiresIn = secondsToLive(memberOf(members, "expires_in"));
    return token;
}

// No clock is read; ExpiresIn is compared as it stands. 10 counts as expired, 11 doesn't, a
// negative number does, and 0 means that no lifetime is known.
bool tokenExpired(const OAuth2Token& token) {
    return token.ExpiresIn != 0 && token.ExpiresIn <= 10;
}

// The result may be a view of tokenType itself, so the text behind the argument has to outlive it.
std::string_view authorizationWord(std::string_view tokenType) {
    if (tokenType.empty() || equalsIgnoreCase(tokenType, "bearer")) return "Bearer";
    if (equalsIgnoreCase(tokenType, "mac")) return "MAC";
    if (equalsIgnoreCase(tokenType, "basic")) return "Basic";
    return tokenType;
}

Result<HttpsResponse> sendWithToken(const OAuth2Config& config, const OAuth2Token& token,
                                    HttpsRequest request, std::size_t maxBody) {
    // A copy, so a renewal can replace it while the caller's token stays unchanged.
    OAuth2Token current = token;
    if (tokenExpired(token)) {
        if (token.RefreshToken.empty()) return Failure{"token expired and has no refresh token"};
        // This is a full token request, made before the caller's own and given the configured time
        // limits separately.
        auto renewed = renewToken(config, token.RefreshToken);
        if (!renewed) return renewed.error().wrap("token renewal");
        current = std::move(*renewed);
    }
    // Built from current, so after a renewal both the word and the token come from the new answer.
    request.headers.emplace_back(
        "Authorization",
        std::string(authorizationWord(current.TokenType)) + " " + current.AccessToken);
    return httpsSend(request, transport(config, maxBody));
}

}  // namespace quorvo
