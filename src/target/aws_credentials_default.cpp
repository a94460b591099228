// The production wiring of AwsCredentialProvider, kept apart so tests that
// inject their own transport do not pull in the HTTP client.
#include "target/aws_credentials.h"

#include "target/aws_credential_sources.h"

namespace dravik {
namespace {

// Metadata endpoints answer at once or not at all; a missing one must not
// hold a run for the client's usual minutes.
constexpr std::chrono::milliseconds kMetadataConnectTimeout{1000};
constexpr std::chrono::milliseconds kMetadataRequestTimeout{5000};

// STS and the SSO portal are ordinary remote services.
constexpr std::chrono::milliseconds kServiceConnectTimeout{5000};
constexpr std::chrono::milliseconds kServiceRequestTimeout{30000};

http::ClientOptions client_options(std::chrono::milliseconds connect, std::chrono::milliseconds request) {
  http::ClientOptions o;
  o.connect_timeout = connect;
  o.request_timeout = request;
  // A hostile or broken endpoint must not make a run hold its answer.
  o.max_body_bytes = aws::kMaxCredentialAnswerBytes;
  return o;
}

AwsCredentialOptions production_options(std::shared_ptr<Clock> clock, CredentialWaits waits) {
  AwsCredentialOptions o{http::curl_transport(client_options(kMetadataConnectTimeout, kMetadataRequestTimeout)),
                         std::move(clock),
                         http::curl_transport(client_options(kServiceConnectTimeout, kServiceRequestTimeout))};
  o.waits = waits;
  return o;
}

}  // namespace

AwsCredentialProvider::AwsCredentialProvider(std::shared_ptr<Clock> clock, CredentialWaits waits)
    : AwsCredentialProvider(production_options(std::move(clock), waits)) {}

}  // namespace dravik
