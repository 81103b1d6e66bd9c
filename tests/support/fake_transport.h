#pragma once
// A scripted stand-in for the HTTPS transport: engine tests push the answers
// it gives, in order, and read back the requests it was handed. A streamed
// 200 answer is fed to the sink in pieces, watching the cancel flag between
// pieces as the real transport does. With no answer left it fails with
// "no connection".
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "online/nethttp.h"

namespace testsupport {

class FakeTransport : public nethttp::Transport {
public:
    struct Reply {
        nethttp::Response response;   // ok, status, body (for streaming: the 200 body goes to the sink)
        std::size_t pieceSize = 65536;
        // Called before each piece of a streamed body (piece index); may raise a cancel flag.
        std::function<void(std::size_t)> beforePiece;
        // Called when the call comes in, before anything is answered (may wait).
        std::function<void()> before;
    };

    // A complete answer with a status and a body.
    static Reply answer(int status, std::string body, std::string contentType = {});
    // A transport failure with the given text.
    static Reply failure(std::string error);

    void push(Reply reply);
    std::vector<nethttp::Request> requests() const;
    std::size_t remaining() const;

    nethttp::Response request(const nethttp::Request& request) override;
    nethttp::Response requestStreaming(const nethttp::Request& request, const nethttp::Sink& sink,
                                       const std::atomic<bool>* cancel) override;

private:
    bool take(const nethttp::Request& request, Reply& reply);
    mutable std::mutex mutex_;
    std::deque<Reply> replies_;
    std::vector<nethttp::Request> requests_;
};

}  // namespace testsupport
