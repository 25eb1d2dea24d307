#include "support/http-server.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace quenlit_test {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Stores the still-encoded value of the last `name` item of a query; false when there is none.
bool findParam(const std::string& query, const std::string& name, std::string* raw) {
    bool found = false;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        const size_t eq = item.find('=');
        if (percentDecode(item.substr(0, eq)) == name) {
            found = true;
            *raw = eq == std::string::npos ? "" : item.substr(eq + 1);
        }
        start = end + 1;
    }
    return found;
}

}  // namespace

std::string HttpRequest::param(const std::string& name) const {
    std::string raw;
    return findParam(query, name, &raw) ? percentDecode(raw) : std::string();
}

bool HttpRequest::hasParam(const std::string& name) const {
    std::string raw;
    return findParam(query, name, &raw);
}

HttpServer::HttpServer() {
    base_ = event_base_new();
    http_ = evhttp_new(base_);
    evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_, "127.0.0.1", 0);
    if (bound == nullptr || pipe(wakePipe_) != 0) throw std::runtime_error("test HTTP server: cannot listen");
    sockaddr_storage address{};
    socklen_t len = sizeof address;
    getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    evhttp_set_gencb(http_, onRequest, this);
    wakeEvent_ = event_new(base_, wakePipe_[0], EV_READ | EV_PERSIST, onRelease, this);
    event_add(wakeEvent_, nullptr);
    thread_ = std::thread([this] { event_base_dispatch(base_); });
}

HttpServer::~HttpServer() {
    const char quit = 'q';
    (void)!write(wakePipe_[1], &quit, 1);
    thread_.join();
    evhttp_free(http_);
    event_free(wakeEvent_);
    event_base_free(base_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
}

std::string HttpServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

void HttpServer::handle(const std::string& path, std::function<HttpAnswer(const HttpRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

void HttpServer::respond(const std::string& path, HttpAnswer answer) {
    handle(path, [answer](const HttpRequest&) { return answer; });
}

void HttpServer::respondInTurn(const std::string& path, std::vector<HttpAnswer> answers) {
    auto next = std::make_shared<size_t>(0);
    handle(path, [answers, next](const HttpRequest&) {
        const HttpAnswer& answer = answers[std::min(*next, answers.size() - 1)];
        ++*next;
        return answer;
    });
}

std::vector<HttpRequest> HttpServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<HttpRequest> found;
    for (const HttpRequest& request : requests_)
        if (request.path == path) found.push_back(request);
    return found;
}

std::vector<HttpRequest> HttpServer::waitForRequests(const std::string& path, size_t count,
                                                     int timeoutMsec) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMsec);
    std::unique_lock lock(mutex_);
    auto matching = [&] {
        size_t n = 0;
        for (const HttpRequest& request : requests_)
            n += request.path == path;
        return n;
    };
    changed_.wait_until(lock, deadline, [&] { return matching() >= count; });
    lock.unlock();
    return requests(path);
}

int HttpServer::heldCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
}

int HttpServer::mostHeld() const {
    std::lock_guard lock(mutex_);
    return mostHeld_;
}

void HttpServer::release(int count) {
    {
        std::lock_guard lock(mutex_);
        toRelease_ += count;
    }
    const char wake = 'r';
    (void)!write(wakePipe_[1], &wake, 1);
}

void HttpServer::send(evhttp_request* request, const HttpAnswer& answer) {
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    for (const auto& [name, value] : answer.headers)
        evhttp_add_header(headers, name.c_str(), value.c_str());
    evbuffer* body = evbuffer_new();
    evbuffer_add(body, answer.body.data(), answer.body.size());
    evhttp_send_reply(request, answer.status, "Scripted", body);
    evbuffer_free(body);
}

void HttpServer::onRequest(evhttp_request* request, void* user) {
    auto* self = static_cast<HttpServer*>(user);
    HttpRequest seen;
    seen.uri = evhttp_request_get_uri(request);
    std::string pathAndQuery = seen.uri;
    if (pathAndQuery.rfind("http://", 0) == 0) {
        const size_t slash = pathAndQuery.find('/', 7);
        pathAndQuery = slash == std::string::npos ? "/" : pathAndQuery.substr(slash);
    }
    const size_t mark = pathAndQuery.find('?');
    seen.path = pathAndQuery.substr(0, mark);
    seen.query = mark == std::string::npos ? "" : pathAndQuery.substr(mark + 1);
    for (evkeyval* header = evhttp_request_get_input_headers(request)->tqh_first; header != nullptr;
         header = header->next.tqe_next)
        seen.headers[header->key] = header->value;

    std::function<HttpAnswer(const HttpRequest&)> handler;
    {
        std::lock_guard lock(self->mutex_);
        self->requests_.push_back(seen);
        auto it = self->handlers_.find(seen.path);
        if (it != self->handlers_.end()) handler = it->second;
    }
    self->changed_.notify_all();
    HttpAnswer answer = handler ? handler(seen) : HttpAnswer{404, "not programmed\n"};
    if (!answer.hold) {
        send(request, answer);
        return;
    }
    std::lock_guard lock(self->mutex_);
    self->held_.push_back({request, std::move(answer)});
    self->mostHeld_ = std::max(self->mostHeld_, static_cast<int>(self->held_.size()));
}

void HttpServer::onRelease(int fd, short, void* user) {
    auto* self = static_cast<HttpServer*>(user);
    char command = 0;
    if (read(fd, &command, 1) != 1 || command == 'q') {
        event_base_loopbreak(self->base_);
        return;
    }
    std::vector<Held> sending;
    {
        std::lock_guard lock(self->mutex_);
        while (self->toRelease_ > 0 && !self->held_.empty()) {
            sending.push_back(std::move(self->held_.front()));
            self->held_.erase(self->held_.begin());
            --self->toRelease_;
        }
        self->toRelease_ = 0;
    }
    for (const Held& held : sending)
        send(held.request, held.answer);
}

}  // namespace quenlit_test
