// The interface's one way to reach the backend. Tests swap in the mock bridge.
import { onCleanup } from "solid-js";
import { createHttpBridge } from "./http";
import type { CommandName } from "./commandNames";
import type { CommandTypes } from "./commandTypes";
import type { EventTypes } from "./eventTypes";
import type { Bridge, EventHandler, KeptStorage, Unlisten, UntypedEvent } from "./types";

export type { Bridge, ErrorPayload, EventHandler, KeptStorage, Unlisten, UntypedEvent } from "./types";
export type { CommandName } from "./commandNames";
export type { CommandTypes } from "./commandTypes";
export type { EventTypes } from "./eventTypes";
export { RESYNC_EVENT } from "./types";

let current: Bridge | null = null;

function bridge(): Bridge {
  current ??= createHttpBridge();
  return current;
}

export function setBridge(next: Bridge): void {
  current = next;
}

/** A command whose arguments and result the backend's records type. */
export type TypedCommand = keyof CommandTypes;
export type CommandArgs<N extends TypedCommand> = CommandTypes[N]["args"];
export type CommandResult<N extends TypedCommand> = CommandTypes[N]["result"];

// Arguments may be left out only when the command has no required one.
type ArgsParam<N extends TypedCommand> = Record<string, never> extends CommandArgs<N> ? [args?: CommandArgs<N>] : [args: CommandArgs<N>];

/**
 * Calls a command. A typed command's arguments and result are checked against
 * the backend's records; the others still name their result's type.
 */
export function invoke<N extends TypedCommand>(name: N, ...args: ArgsParam<N>): Promise<CommandResult<N>>;
export function invoke<T = unknown>(name: Exclude<CommandName, TypedCommand>, args?: Record<string, unknown>): Promise<T>;
export function invoke(name: CommandName, args: object = {}): Promise<unknown> {
  return bridge().invoke(name, args as Record<string, unknown>);
}

/** An event whose payload the backend's records type. */
export type TypedEvent = keyof EventTypes;

/** Listens for an event; a typed event's handler takes its payload's record. */
export function listen<E extends TypedEvent>(event: E, handler: EventHandler<EventTypes[E]>): Promise<Unlisten>;
export function listen<T = unknown>(event: UntypedEvent, handler: EventHandler<T>): Promise<Unlisten>;
export function listen(event: string, handler: EventHandler<never>): Promise<Unlisten> {
  return bridge().listen(event, handler as EventHandler);
}

export function fileSrc(path: string): string {
  return bridge().fileSrc(path);
}

export function keptStorage(): Promise<KeptStorage> {
  return bridge().keptStorage();
}

export function keepStorage(change: Record<string, string | null>): Promise<number> {
  return bridge().keepStorage(change);
}

/**
 * Subscribes for the life of the calling component. A subscription that
 * completes after the component is gone is released at once.
 */
export function useEvent<E extends TypedEvent>(event: E, handler: EventHandler<EventTypes[E]>): void;
export function useEvent<T = unknown>(event: UntypedEvent, handler: EventHandler<T>): void;
export function useEvent(event: string, handler: EventHandler<never>): void {
  let disposed = false;
  let unlisten: Unlisten | null = null;
  bridge()
    .listen(event, handler as EventHandler)
    .then((stop) => {
      if (disposed) stop();
      else unlisten = stop;
    })
    .catch(() => {});
  onCleanup(() => {
    disposed = true;
    unlisten?.();
  });
}
