/*
 * Plays back queued replies and records the requests that came in. Both entry points go through
 * take(), which logs the request and pops the next reply under the mutex; the reply's hooks then
 * run without the lock, so a waiting hook does not block push() or requests().
 */
#include "support/fake_transport.h"

#include <algorithm>

namespace testsupport {

FakeTransport::Reply FakeTransport::answer(int status, std::string body, std::string contentType) {
    Reply r;
    r.response.ok = true;
    r.response.status = status;
    r.response.body = std::move(body);
    r.response.contentType = std::move(contentType);
    return r;
}

FakeTransport::Reply FakeTransport::failure(std::string error) {
    Reply r;
    r.response.error = std::move(error);
    return r;
}

void FakeTransport::push(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(reply));
}

std::vector<nethttp::Request> FakeTransport::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t FakeTransport::remaining() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
}

bool FakeTransport::take(const nethttp::Request& request, Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    // The request is logged before this test, so one that finds no reply is recorded too.
    if (replies_.empty()) return false;
    reply = std::move(replies_.front());
    replies_.pop_front();
    return true;
}

nethttp::Response FakeTransport::request(const nethttp::Request& request) {
    Reply reply;
    if (!take(request, reply)) return failure(nethttp::kNoConnection).response;
    if (reply.before) reply.before();
    // A body of exactly maxResponse bytes still passes.
    if (reply.response.ok && reply.response.body.size() > request.maxResponse) {
        return failure(nethttp::kTooLarge).response;
    }
    return reply.response;
}

nethttp::Response FakeTransport::requestStreaming(const nethttp::Request& request, const nethttp::Sink& sink,
                                                  const std::atomic<bool>* cancel) {
    Reply reply;
    if (!take(request, reply)) return failure(nethttp::kNoConnection).response;
    if (reply.before) reply.before();
    nethttp::Response response = reply.response;
    // An answer other than a 200 comes back whole, body included, and the sink is not called.
    if (!response.ok || response.status != 200) return response;
    if (response.body.size() > request.maxResponse) return failure(nethttp::kTooLarge).response;
    const std::string body = std::move(response.body);
    response.body.clear();
    std::size_t piece = 0;
    // With 150000 bytes and pieces of 65536 the sink gets 65536, 65536 and 18928. pieceSize must
    // not be 0, as the loop would not advance.
    for (std::size_t at = 0; at < body.size(); at += reply.pieceSize, ++piece) {
        // The hook comes before the cancel test, so a flag it raises holds back this very piece.
        if (reply.beforePiece) reply.beforePiece(piece);
        if (cancel && cancel->load()) return failure(nethttp::kCancelled).response;
        const std::size_t n = std::min(reply.pieceSize, body.size() - at);
        if (!sink(body.data() + at, n)) return failure(nethttp::kCancelled).response;
    }
    return response;
}

}  // namespace testsupport
