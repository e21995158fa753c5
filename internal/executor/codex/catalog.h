// The model catalog the Codex child reads: one entry per gateway model,
// each copied from the most fitting of the models Codex itself ships
// (`codex debug models --bundled`) with the gateway's name, context size and
// input modalities put in; and the fingerprint that tells when a running
// child's catalog is out of date.
#ifndef TULM_INTERNAL_EXECUTOR_CODEX_CATALOG_H_
#define TULM_INTERNAL_EXECUTOR_CODEX_CATALOG_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/executor/catalog_model.h"

namespace tulm::executor::codex {

inline constexpr std::string_view kCodexCatalogFileName = "model_catalog.json";
// The listing is read up to this size; beyond it the listing fails.
inline constexpr size_t kBundledListingMax = size_t{32} << 20;

// {"models": [objects]} as Codex prints it.
Result<std::vector<Json>> ParseBundledCodexModels(std::string_view text);

// Runs `program args... debug models --bundled` with `env` and parses its
// output. A program that cannot be found gives process::ErrNotFound.
Result<std::vector<Json>> FetchBundledCodexModels(const ContextPtr& ctx, const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env);

// The model whose slug is `id`; else the first one that does not hide the
// host's tools behind a code-only tool (`tool_mode` null or absent and
// `use_responses_lite` not true); else the first one with those two
// members cleared. `models` must not be empty.
Json FindBundledCodexTemplate(const std::vector<Json>& models, std::string_view id);

// The template with the gateway model's slug, names, context and the input
// modalities Codex can represent; an error when none of them remains.
Result<Json> CloneCodexCatalogEntry(Json tmpl, const CodexCatalogModel& model);

// {"models": [entries]} with two-space indentation. Models that Codex
// cannot represent are left out with a warning; an error when none remains.
Result<std::string> BuildCodexModelCatalog(const std::vector<Json>& bundled,
                                           const std::vector<CodexCatalogModel>& models);

// Lists Codex's own models, builds the catalog and writes it (0600) as
// model_catalog.json in `home_dir`; returns its path.
Result<std::string> EnsureCodexModelCatalog(const ContextPtr& ctx, const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& home_dir,
                                            const std::vector<std::string>& env,
                                            const std::vector<CodexCatalogModel>& models);

// Empty for an empty list; else the SHA-256 (hex) of the list's JSON.
std::string GatewayModelsFingerprint(const std::vector<CodexCatalogModel>& models);

}  // namespace tulm::executor::codex

#endif  // TULM_INTERNAL_EXECUTOR_CODEX_CATALOG_H_
