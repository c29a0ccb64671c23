// An in-memory bridge for unit tests: register command handlers, emit events.
import type { Bridge, EventHandler, KeptStorage, Unlisten } from "./types";

type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface MockBridge extends Bridge {
  /** Answers `name` with the handler's value; a thrown value becomes the rejection. */
  handle(name: string, handler: CommandHandler): void;
  emit(event: string, payload: unknown): void;
  /** Every command call so far, in order. */
  calls: Array<{ name: string; args: Record<string, unknown> }>;
  listenerCount(event: string): number;
  /** What the backend keeps of the page's storage. */
  kept: KeptStorage;
}

export function createMockBridge(): MockBridge {
  const commands = new Map<string, CommandHandler>();
  const listeners = new Map<string, Set<EventHandler>>();
  const calls: MockBridge["calls"] = [];

  const kept: KeptStorage = { revision: 0, values: {} };

  return {
    calls,
    kept,
    handle(name, handler) {
      commands.set(name, handler);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    async invoke<T>(name: string, args: Record<string, unknown> = {}) {
      calls.push({ name, args });
      const handler = commands.get(name);
      // The same text the dispatcher answers for an unknown command.
      if (!handler) throw `command ${name} not found`;
      return (await handler(args)) as T;
    },
    async listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
      const set = listeners.get(event) ?? new Set<EventHandler>();
      set.add(handler as EventHandler);
      listeners.set(event, set);
      return () => set.delete(handler as EventHandler);
    },
    fileSrc(path) {
      return `mock-file://${encodeURIComponent(path)}`;
    },
    async keptStorage() {
      return structuredClone(kept);
    },
    async keepStorage(change) {
      Object.assign(kept.values, change);
      return ++kept.revision;
    },
  };
}
