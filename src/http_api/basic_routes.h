// The two constant routes: GET / (a line of text) and GET /ping (the alive
// check). They cannot fail; any thread.
#pragma once

#include "http_api/reply.h"

namespace vantrel::http_api {

// 200 text/plain "文件服务 - 上传和下载文件"
FixedReply index_reply();

// 200 {"code":1,"message":"Successfully"}
FixedReply ping_reply();

}  // namespace vantrel::http_api
