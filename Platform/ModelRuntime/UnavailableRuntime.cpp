#include "Platform/ModelRuntime/ModelFactory.h"
#include "Platform/ModelRuntime/ModelRuntimeError.h"

// Until the CPU runtime is built in, every load fails with the runtime's own sentence, which the
// generation service answers with its fallback.
namespace ModelRuntime {

namespace {
class UnavailableFactory final : public ModelFactory {
public:
    std::shared_ptr<ModelContainer> load(const QString&, const TokenizerLoader&, std::stop_token) override
    {
        throw ModelRuntimeError::unavailable();
    }
};
}  // namespace

ModelFactory& ModelFactory::shared()
{
    static UnavailableFactory factory;
    return factory;
}

}  // namespace ModelRuntime
