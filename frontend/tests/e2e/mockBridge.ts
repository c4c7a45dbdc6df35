// A stand-in for the shell's transport, injected before the page's scripts run. It records every
// command, listener and window operation in order, and answers commands from a script of replies.

export type ScriptedReply = { value: unknown } | { error: unknown } | { hold: true };

export interface MockConfig {
  // Replies per command, used in order; the last one repeats. Commands without replies resolve null.
  replies: Record<string, ScriptedReply[]>;
}

export interface MockCall {
  type: 'invoke' | 'listen' | 'window';
  name: string;
  args?: unknown;
}

export function installMockBridge(config: MockConfig): void {
  type Handler = (payload: unknown) => void;
  const calls: MockCall[] = [];
  const handlers: Record<string, Handler[]> = {};
  const closeHandlers: ((request: { preventDefault(): void }) => void)[] = [];
  const replies: Record<string, ScriptedReply[]> = config.replies;
  const held: Record<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]> = {};
  // Replies come later than the call, but without timers: tests may run a fake clock.
  const delay = () => Promise.resolve().then(() => undefined);

  const mock = {
    calls,
    setReplies(name: string, script: ScriptedReply[]) {
      replies[name] = script;
    },
    // Answers the oldest held call of a command.
    release(name: string, reply: { value?: unknown; error?: unknown }) {
      const call = held[name]?.shift();
      if (!call) throw new Error(`no held call of ${name}`);
      if ('error' in reply) call.reject(reply.error);
      else call.resolve(reply.value ?? null);
    },
    emit(event: string, payload: unknown) {
      for (const handler of handlers[event] ?? []) handler(payload);
    },
    listenerCount(event: string) {
      return (handlers[event] ?? []).length;
    },
    // The shell's close request; tells whether the page prevented the default.
    requestWindowClose() {
      let prevented = false;
      for (const handler of closeHandlers) handler({ preventDefault: () => (prevented = true) });
      return prevented;
    },
    names(type?: MockCall['type']) {
      return calls.filter((c) => !type || c.type === type).map((c) => `${c.type}:${c.name}`);
    },
  };

  (window as unknown as { __mock: typeof mock }).__mock = mock;
  (window as unknown as { __BRIVEL_TRANSPORT__: unknown }).__BRIVEL_TRANSPORT__ = {
    async invoke(name: string, args?: Record<string, unknown>) {
      calls.push({ type: 'invoke', name, args });
      const script = replies[name];
      const reply = script && script.length > 1 ? script.shift()! : script?.[0];
      await delay();
      if (!reply) return null;
      if ('hold' in reply) {
        return new Promise((resolve, reject) => (held[name] ??= []).push({ resolve, reject }));
      }
      if ('error' in reply) throw reply.error;
      return JSON.parse(JSON.stringify(reply.value));
    },
    async listen(event: string, handler: Handler) {
      calls.push({ type: 'listen', name: event });
      (handlers[event] ??= []).push(handler);
      return () => {
        handlers[event] = (handlers[event] ?? []).filter((h) => h !== handler);
      };
    },
    window: {
      async onCloseRequested(handler: (request: { preventDefault(): void }) => void) {
        calls.push({ type: 'listen', name: 'window-close-requested' });
        closeHandlers.push(handler);
        return () => closeHandlers.splice(closeHandlers.indexOf(handler), 1);
      },
      async destroy() {
        calls.push({ type: 'window', name: 'destroy' });
      },
      async close() {
        calls.push({ type: 'window', name: 'close' });
        mock.requestWindowClose();
      },
      async startDragging() {
        calls.push({ type: 'window', name: 'startDragging' });
      },
      async setTheme(theme: string | null) {
        calls.push({ type: 'window', name: 'setTheme', args: theme });
      },
    },
  };
}
