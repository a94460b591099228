// Placeholder until the template engine lands; removed with it.
#include "template/engine.h"

namespace dravik {

Result<SharedTemplateEngine> build_template_engine(const Config&) {
  return Error::internal("template engine not built yet");
}

}  // namespace dravik
