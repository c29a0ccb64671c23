// "/editor?clip=…": the clip editor's place. The window has no address bar,
// so the page always offers the way back: to the clip's video when the clip
// is known, else to the videos list.
import { createResource, Show, type JSX } from "solid-js";
import { A, useSearchParams } from "@solidjs/router";
import { invoke } from "../bridge";
import { Icon } from "../components/Icon";
import { t } from "../i18n";

export default function EditorPage(): JSX.Element {
  const [params] = useSearchParams<{ clip?: string }>();
  const [clip] = createResource(
    () => params.clip,
    (id) => invoke<{ video_id: string; title: string | null } | null>("get_clip", { clipId: id }).catch(() => null),
  );
  const videoId = () => clip()?.video_id ?? null;
  return (
    <section class="flex h-full flex-col" data-testid="editor-page">
      <header class="flex items-center gap-2 border-b border-base-300 p-2">
        <Show
          when={videoId()}
          fallback={
            <A href="/videos" class="btn btn-ghost btn-sm" data-testid="editor-back">
              <Icon name="arrowLeft" class="size-4" />
              {t("editor.open.back")}
            </A>
          }
        >
          {(id) => (
            <A href={`/videos/${encodeURIComponent(id())}`} class="btn btn-ghost btn-sm" data-testid="editor-back">
              <Icon name="arrowLeft" class="size-4" />
              {t("editor.toolbar.back")}
            </A>
          )}
        </Show>
      </header>
      <div class="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
        <div class="rounded-box bg-base-200 p-4 text-primary">
          <Icon name="scissors" class="size-8" />
        </div>
        <h2 class="text-xl font-semibold">{t("shell.nav.editor")}</h2>
      </div>
    </section>
  );
}
