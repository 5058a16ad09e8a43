#pragma once
// The resource collection of one scan: every collector side by side on one strand of
// the caller's executor, then the members of the pools, into one AnalysisResult.
//
// The VPC, subnet, port, security-group and instance collectors are required: the
// first of them (in that order) that failed fails the collection with its message
// and nothing more is emitted. Any other failure leaves its list empty and emits its
// skip message ("라우팅 테이블 수집 실패 (skip): {}" …) in a fixed order. Progress
// texts go to `events` under `event_name` as JSON strings: "리소스 병렬 수집 중...",
// the skip messages, "LB Member 수집 중...", "전체 수집 완료 (<s.s>s)". The
// connectivity lists and the lists without a collector stay empty. Logs nothing.

#include "cloud/network_collectors.h"
#include "cloud/request_context.h"
#include "core/events.h"
#include "core/result.h"
#include "model/records.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvane::cloud {

boost::asio::awaitable<core::Result<model::AnalysisResult>> collect_all(const RequestContext& ctx,
                                                                        core::EventSink& events,
                                                                        const std::string& event_name);

}  // namespace halvane::cloud
