// An editor document with nothing on it but one segment, for tests to
// change what they are about.
import { defaultCensor, type EditorDoc } from "../editor/document";

export function blankDoc(over: Partial<EditorDoc> = {}): EditorDoc {
  return {
    segments: [{ start_ms: 1000, end_ms: 5000, layout: "Fill", windows: null }],
    colorFx: [],
    wordEdits: new Map(),
    ratio: "9:16",
    faceTracking: false,
    snapCuts: false,
    texts: [],
    caption: null,
    censor: defaultCensor(),
    musics: [],
    voiceVolume: [],
    watermarks: [],
    ...over,
  };
}
