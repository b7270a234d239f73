// Converts stored display messages (camel case, as the session commands answer them) into runtime
// messages. Only the fields the transcript draws are read; unknown shapes are skipped.
import type { AssistantMessage, Message } from './types';
import { newAssistantMessage } from './types';
import { obj, str, num } from './read';

export function fromDisplayMessages(list: unknown[]): Message[] {
  const out: Message[] = [];
  for (const item of list) {
    const o = obj(item);
    if (!o) continue;
    const role = str(o, 'role');
    if (role === 'error') {
      const message = str(o, 'message') ?? str(o, 'content') ?? '';
      if (message) out.push({ role: 'error', message, createdAt: num(o, 'created_at') ?? 0, category: str(o, 'category') });
    } else if (role === 'user') {
      out.push({ role: 'user', content: str(o, 'content') ?? '', clientMessageId: str(o, 'client_message_id') });
    } else if (role === 'assistant') {
      const m: AssistantMessage = newAssistantMessage(num(o, 'started_at') ?? 0);
      m.content = str(o, 'content') ?? '';
      m.status = 'completed';
      m.turnError = str(o, 'turn_error');
      if (m.content) m.textSegments = [{ text: m.content, purpose: 'final' }];
      out.push(m);
    }
  }
  return out;
}
