// Whether the clip editor can be opened from a clip's menu.
export const EDITOR_AVAILABLE = true;
