// Finding the AWS region of a bucket before its store is built.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/transport.h"

namespace dravik {

/// The region of `bucket`, first match wins:
///   1. a bucket host under the AWS service domain: the host without
///      ".amazonaws.com", with every ".s3" removed;
///   2. an unauthenticated HEAD of https://<bucket>.s3.amazonaws.com (of
///      <endpoint override>/<bucket> when AWS_ENDPOINT_URL_S3 or
///      AWS_ENDPOINT_URL is set): its "x-amz-bucket-region" header, unless
///      the status is 404 or the value is not visible ASCII;
///   3. the configured region (AWS_REGION, AWS_DEFAULT_REGION, profile);
///   4. "us-east-1".
/// Never fails; lookup failures only move on to the next step.
boost::asio::awaitable<std::string> resolve_bucket_region(std::string bucket, std::shared_ptr<http::Transport> send);

}  // namespace dravik
