// How long whoever opens an S3 destination waits for AWS credentials. Its
// own header so that the store builders can name it without the provider.
#pragma once

namespace dravik {

enum class CredentialWaits {
  /// The worker: a run may start before an instance role or a container
  /// agent answers, so the chain is asked again a few times before a run
  /// gives up (AwsCredentialProvider::kMaxAttempts).
  Retry,
  /// An operator at a terminal (the companion tools): one resolution, and a
  /// chain that finds nothing says at once what it tried.
  FailFast,
};

}  // namespace dravik
