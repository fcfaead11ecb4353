#include "http_api/basic_routes.h"

#include <memory>

#include "http_api/replies.h"
#include "http_api/reply_head.h"

namespace vantrel::http_api {

namespace {

// A body made once and shared by every reply that sends it.
class ConstantBody final : public SharedBody {
public:
    explicit ConstantBody(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string_view bytes() const override { return bytes_; }

private:
    const std::string bytes_;
};

// The reply with its body moved into a shared constant and its heads built,
// so that answering it copies no body, encodes no JSON and builds no head.
FixedReply made_once(FixedReply reply) {
    reply.shared_body = std::make_shared<const ConstantBody>(std::move(reply.body));
    reply.body.clear();
    reply.prepared_heads = std::make_shared<const PreparedHeads>(reply);
    return reply;
}

}  // namespace

FixedReply index_reply() {
    static const FixedReply reply = made_once(FixedReply::text(200, "文件服务 - 上传和下载文件"));
    return reply;
}

FixedReply ping_reply() {
    static const FixedReply reply = made_once(json_reply(200, {{"code", 1}, {"message", "Successfully"}}));
    return reply;
}

}  // namespace vantrel::http_api
