#include "http_api/basic_routes.h"

#include "http_api/replies.h"

namespace vantrel::http_api {

FixedReply index_reply() { return FixedReply::text(200, "文件服务 - 上传和下载文件"); }

FixedReply ping_reply() { return json_reply(200, {{"code", 1}, {"message", "Successfully"}}); }

}  // namespace vantrel::http_api
