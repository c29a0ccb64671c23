// Whether the backend can reach the internet. Starts with the first offline
// notice; concurrent checks share one request.
import { createSignal } from "solid-js";
import { invoke } from "../bridge";

const [online, setOnline] = createSignal(true);
const [checking, setChecking] = createSignal(false);
export { online, checking };

let inFlight: Promise<boolean> | null = null;
let watching = false;

/** A failing check counts as online: never block the user on our own failure. */
export function checkOnline(): Promise<boolean> {
  if (inFlight) return inFlight;
  setChecking(true);
  inFlight = invoke("check_online")
    .then((answer) => answer !== false)
    .catch(() => true)
    .then((result) => {
      setOnline(result);
      return result;
    })
    .finally(() => {
      inFlight = null;
      setChecking(false);
    });
  return inFlight;
}

export function isChecking(): boolean {
  return inFlight !== null;
}

export function startOnlineWatch(): void {
  if (watching) return;
  watching = true;
  window.addEventListener("offline", () => setOnline(false));
  window.addEventListener("online", () => void checkOnline());
  void checkOnline();
}

/** Tests start from a clean slate. */
export function resetOnline(): void {
  inFlight = null;
  setOnline(true);
  setChecking(false);
}
