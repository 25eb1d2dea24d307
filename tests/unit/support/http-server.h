// A scripted HTTP server on 127.0.0.1 for tests of the web client and the trackers: it runs
// its own libevent loop on a thread of its own, answers each path as the test programmed it,
// records every request and can hold answers back until the test releases them.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct event;
struct event_base;
struct evhttp;
struct evhttp_request;

namespace quenlit_test {

struct HttpRequest {
    std::string uri;    // as sent: a path, or an absolute URL when sent to a proxy
    std::string path;   // without the query
    std::string query;  // raw, still percent-encoded
    std::map<std::string, std::string> headers;

    // The percent-decoded bytes of the last query parameter `name`, or "" when absent.
    std::string param(const std::string& name) const;
    bool hasParam(const std::string& name) const;
};

struct HttpAnswer {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    HttpAnswer(int status = 200, std::string body = "", Headers headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}

    int status;
    std::string body;
    Headers headers;
    bool hold = false;  // keep the answer until release() lets it go
};

class HttpServer {
  public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& pathAndQuery) const;

    // Answers later requests for `path` with handler(request), called on the server thread.
    // Paths without a handler get 404.
    void handle(const std::string& path, std::function<HttpAnswer(const HttpRequest&)> handler);
    // Answers every later request for `path` with `answer`.
    void respond(const std::string& path, HttpAnswer answer);
    // Answers with each of `answers` in turn, then repeats the last one.
    void respondInTurn(const std::string& path, std::vector<HttpAnswer> answers);

    std::vector<HttpRequest> requests(const std::string& path) const;
    // Waits (at most timeoutMsec) until `path` has had `count` requests; returns them all.
    std::vector<HttpRequest> waitForRequests(const std::string& path, size_t count,
                                             int timeoutMsec = 10000) const;

    // Answers that are being held back, and the most held at once.
    int heldCount() const;
    int mostHeld() const;
    // Sends up to `count` held answers, oldest first.
    void release(int count);

  private:
    struct Held {
        evhttp_request* request;
        HttpAnswer answer;
    };
    static void onRequest(evhttp_request* request, void* self);
    static void onRelease(int, short, void* self);
    static void send(evhttp_request* request, const HttpAnswer& answer);

    event_base* base_ = nullptr;
    evhttp* http_ = nullptr;
    int port_ = 0;
    int wakePipe_[2] = {-1, -1};
    event* wakeEvent_ = nullptr;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::function<HttpAnswer(const HttpRequest&)>> handlers_;
    std::vector<HttpRequest> requests_;
    std::vector<Held> held_;
    int mostHeld_ = 0;
    int toRelease_ = 0;
};

}  // namespace quenlit_test
