// "/videos": every video with a Get Clips run, newest first, page by page.
import { createSignal, For, onMount, Show, type JSX } from "solid-js";
import { A } from "@solidjs/router";
import { fileSrc, invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { formatDate, t } from "../i18n";
import { createPagedList } from "../shared/pagedList";
import { PagedListFooter } from "../shared/PagedListFooter";
import { VideoStill } from "../shared/VideoStill";
import { formatClock } from "../getclips/config";
import { ConfirmDialog } from "./ConfirmDialog";
import { placeholderGradient, shownTitle, sourceLabel, statusBadgeKey, type VideoListRow } from "./records";

const PAGE_SIZE = 24;

function VideoCard(props: { row: VideoListRow; onDelete: () => void }): JSX.Element {
  const v = () => props.row.video;
  const source = () => sourceLabel(v());
  const badge = () => statusBadgeKey(props.row.status);
  return (
    <A href={`/videos/${v().id}`} class="group card bg-base-200 overflow-hidden focus-visible:outline-2 focus-visible:outline-primary" data-testid="video-card">
      <div class="relative aspect-video" style={{ background: placeholderGradient(v().id) }}>
        <Show when={v().local_path}>
          <VideoStill class="absolute inset-0 size-full object-cover" src={fileSrc(v().local_path!)} startSecs={1} />
        </Show>
        <span class="badge badge-sm absolute left-2 top-2">
          {badge() ? t(badge()!) : t("videos.count.clips", { count: props.row.clip_count })}
        </span>
        <Show when={v().duration_secs}>
          <span class="badge badge-sm badge-neutral absolute bottom-2 right-2 tabular-nums">{formatClock(v().duration_secs!)}</span>
        </Show>
        <button
          type="button"
          class="btn btn-xs btn-square btn-error absolute right-2 top-2 opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
          aria-label={t("videos.list.card.delete")}
          title={t("videos.list.card.delete")}
          onClick={(e) => {
            e.preventDefault();
            e.stopPropagation();
            props.onDelete();
          }}
        >
          <Icon name="close" class="size-3" />
        </button>
      </div>
      <div class="p-3">
        <p class="font-semibold truncate">{shownTitle(v().title)}</p>
        <p class="flex items-center gap-1 text-xs opacity-70">
          <Icon name={source().icon} class="size-3" />
          {source().text} · {formatDate(v().created_at)}
        </p>
      </div>
    </A>
  );
}

export default function VideosList(): JSX.Element {
  const [count, setCount] = createSignal<number | null>(null);
  const [deleting, setDeleting] = createSignal<VideoListRow | null>(null);
  const list = createPagedList<VideoListRow>((offset, limit) => invoke("list_videos", { offset, limit }), PAGE_SIZE);
  const loadCount = () =>
    invoke("count_videos")
      .then(setCount)
      .catch(() => {});
  onMount(() => {
    void loadCount();
    void list.loadMore();
  });

  const getClips = () => (
    <A href="/get-clips" class="btn btn-primary">
      <Icon name="upload" class="size-4" />
      {t("videos.list.getClips")}
    </A>
  );

  return (
    <div class="flex flex-col gap-4 p-4 lg:p-6">
      <div class="flex flex-wrap items-end justify-between gap-3">
        <div>
          <p class="text-xs font-semibold uppercase tracking-wide text-primary">{t("videos.list.eyebrow")}</p>
          <h2 class="text-2xl font-bold">{t("videos.list.title")}</h2>
          <Show when={count() !== null}>
            <p class="text-sm opacity-70" data-testid="video-count">{t("videos.list.count", { count: count()! })}</p>
          </Show>
        </div>
        {getClips()}
      </div>
      <Show
        when={list.items().length > 0}
        fallback={
          <Show when={!list.loading()} fallback={<p class="opacity-70">{t("videos.list.loading")}</p>}>
            <Show
              when={list.error()}
              fallback={
                <div class="flex flex-col items-center gap-3 rounded-box bg-base-200 p-10 text-center" data-testid="videos-empty">
                  <Icon name="film" class="size-10 text-primary" />
                  <h3 class="text-lg font-semibold">{t("videos.list.empty.title")}</h3>
                  <p class="opacity-75">{t("videos.list.empty.body")}</p>
                  {getClips()}
                </div>
              }
            >
              {(e) => (
                <div class="flex flex-col gap-2">
                  <h3 class="text-lg font-semibold">{t("videos.list.loadFailed.title")}</h3>
                  <ErrorPanel error={e()} context={t("videos.list.loadFailed.context")} onRetry={() => void list.refresh()} />
                </div>
              )}
            </Show>
          </Show>
        }
      >
        <div class="grid gap-4 [grid-template-columns:repeat(auto-fill,minmax(16rem,1fr))]">
          <For each={list.items()}>{(row) => <VideoCard row={row} onDelete={() => setDeleting(row)} />}</For>
        </div>
      </Show>
      <PagedListFooter list={list} />
      <ConfirmDialog
        open={deleting() !== null}
        title={t("videos.delete.title")}
        body={t("videos.delete.body.list", { title: shownTitle(deleting()?.video.title) })}
        confirmLabel={t("common.delete")}
        failureKey="videos.delete.failed"
        onConfirm={async () => {
          await invoke("delete_video", { videoId: deleting()!.video.id });
          void list.refresh();
          void loadCount();
        }}
        onClose={() => setDeleting(null)}
      />
    </div>
  );
}
