// The record of one gateway model in the Codex executor's model catalog. It
// stands alone so that the gateway, which builds the list, needs nothing
// else of the executors.
#ifndef TULM_INTERNAL_EXECUTOR_CATALOG_MODEL_H_
#define TULM_INTERNAL_EXECUTOR_CATALOG_MODEL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tulm::executor {

struct CodexCatalogModel {
  std::string id;
  std::string slug;  // provider name, "/", model id
  std::string name;  // the model's name, else its id
  int64_t context = 0;
  std::vector<std::string> modalities;  // input modalities
};

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_CATALOG_MODEL_H_
