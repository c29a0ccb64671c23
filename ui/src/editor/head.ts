// The first two answers of an opening: the clip and its video. The preview
// file starts loading as soon as they are in, since reading a long preview's
// index is the slowest part of opening a clip.
import { fileSrc, invoke } from "../bridge";
import type { EditorClip, EditorVideo } from "./open";
import { startPreview } from "./previewVideo";

export interface ClipHead {
  clip: EditorClip;
  video: EditorVideo;
}

export async function readHead(clipId: string): Promise<ClipHead> {
  const clip = await invoke("get_clip", { clipId });
  const video = await invoke("get_video", { videoId: clip.video_id });
  if (video.local_path) startPreview(fileSrc(video.local_path));
  return { clip, video };
}
