// Whether the clip editor can be opened from a clip's menu. Until its
// workspace is built, the route only leads back to the clip's video.
export const EDITOR_AVAILABLE = false;
