#include "platform/https_client.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "platform/text.h"

namespace quorvo {

namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// libcurl's global state is set up once, before the first handle; doing it
// lazily inside curl_easy_init would race between request threads.
bool curlReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool isHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

bool isHeaderValue(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

std::string_view trimHeaderValue(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// What the callbacks learn while the transfer runs.
struct Transfer {
    CURL* handle = nullptr;
    std::size_t maxBody = 0;
    HttpsResponse response;
    bool headComplete = false;  // a final (not 1xx) answer's head has arrived whole
    bool sawContentType = false;
    bool limitReached = false;  // the write callback ended the transfer at maxBody
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new head begins (after an interim 1xx answer, say): forget the last one.
        transfer->headComplete = false;
        transfer->sawContentType = false;
        transfer->response.contentType.clear();
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) transfer->headComplete = true;
    } else if (!transfer->sawContentType && startsWithIgnoreCase(line, "Content-Type:")) {
        transfer->sawContentType = true;
        transfer->response.contentType =
            std::string(trimHeaderValue(line.substr(std::string_view("Content-Type:").size())));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string& body = transfer->response.body;
    const size_t room = transfer->maxBody - body.size();
    if (length > room) {
        body.append(data, room);
        transfer->limitReached = true;
        return 0;  // anything but `length` ends the transfer
    }
    body.append(data, length);
    return length;
}

// Adds one line to a curl header list; false when memory runs out.
bool appendLine(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();  // `grown` is the same list, one line longer
    list.reset(grown);
    return true;
}

long milliseconds(std::chrono::milliseconds limit) {
    return limit.count() < 1 ? 1L : static_cast<long>(limit.count());
}

}  // namespace

Result<HttpsResponse> httpsSend(const HttpsRequest& request, const HttpsOptions& options) {
    const bool post = request.method == "POST";
    if (!post && request.method != "GET") return Failure{"unsupported method " + request.method};

    // The header list, checked first: nothing is sent when a line is unsafe.
    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        if (!isHeaderName(name)) return Failure{"invalid header name"};
        if (!isHeaderValue(value)) return Failure{"invalid value for header " + name};
        // "Name;" is libcurl's way of sending a header with an empty value.
        if (!appendLine(headers, value.empty() ? name + ";" : name + ": " + value)) {
            return Failure{"out of memory"};
        }
    }
    // A bare "Name:" removes a header that libcurl would add by itself.
    if (!appendLine(headers, "Accept:") || !appendLine(headers, "Expect:")) {
        return Failure{"out of memory"};
    }

    if (!curlReady()) return Failure{"libcurl could not be initialised"};
    CurlHandle handle(curl_easy_init());
    if (!handle) return Failure{"libcurl could not make a handle"};
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.handle = curl;
    transfer.maxBody = options.maxBody;
    char errors[CURL_ERROR_SIZE] = {};

    bool set = true;
    auto option = [&set](CURLcode code) { set = set && code == CURLE_OK; };
    option(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors));
    option(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));  // request threads: no signals
    option(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
    option(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
    option(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    option(curl_easy_setopt(curl, CURLOPT_PROXY, ""));  // no proxy, whatever the environment says
    option(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    option(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    option(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!options.caFile.empty()) {
        option(curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str()));
    }
    option(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(options.connectTimeout)));
    option(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(options.totalTimeout)));
    option(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    if (post) {
        option(curl_easy_setopt(curl, CURLOPT_POST, 1L));
        option(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()));
        option(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(request.body.size())));
    } else {
        option(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    }
    option(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine));
    option(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer));
    option(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody));
    option(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));
    if (!set) return Failure{"libcurl refused an option"};

    const CURLcode done = curl_easy_perform(curl);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    if (transfer.limitReached) {
        transfer.response.bodyTruncated = true;
        return std::move(transfer.response);
    }
    if (done != CURLE_OK) {
        std::string text = errors[0] ? errors : curl_easy_strerror(done);
        if (!transfer.headComplete) return Failure{std::move(text)};
        transfer.response.bodyFailure = std::move(text);
    }
    // libcurl accepts a connection that closes inside the head as a finished answer.
    if (!transfer.headComplete) return Failure{"the answer ended inside its head"};
    return std::move(transfer.response);
}

}  // namespace quorvo
