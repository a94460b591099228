// The production wiring of AwsCredentialProvider, kept apart so tests that
// inject their own transport do not pull in the HTTP client.
#include "target/aws_credentials.h"

namespace dravik {
namespace {

// Metadata endpoints answer at once or not at all; a missing one must not
// hold a run for the client's usual minutes.
constexpr std::chrono::milliseconds kMetadataConnectTimeout{1000};
constexpr std::chrono::milliseconds kMetadataRequestTimeout{5000};

http::ClientOptions metadata_client_options() {
  http::ClientOptions o;
  o.connect_timeout = kMetadataConnectTimeout;
  o.request_timeout = kMetadataRequestTimeout;
  return o;
}

}  // namespace

AwsCredentialProvider::AwsCredentialProvider()
    : options_{aws::client_send(metadata_client_options()), aws::timer_sleep()} {}

}  // namespace dravik
