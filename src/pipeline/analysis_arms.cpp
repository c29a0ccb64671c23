#include "pipeline/analysis_arms.hpp"

#include "pipeline/shots.hpp"
#include "pipeline/source.hpp"

namespace pipeline::analysis_arms {

error::Result<bool> shots(context::JobRunContext& ctx, const Reporter& reporter) {
  auto proxy = source::resolve_proxy_path(*ctx.db, ctx.video_id, ctx.proxies_dir);
  if (!proxy) return error::fail(std::move(proxy.error()));
  auto written = shots::ensure_job_shots(*ctx.db, ctx.video_id, ctx.job_id, *proxy,
                                         progress::whole_percent_steps(reporter.into_callback(*ctx.app)));
  if (!written) return error::fail(std::move(written.error()));
  return !*written;
}

}  // namespace pipeline::analysis_arms
