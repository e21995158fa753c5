// Drives tulmpro's gateway with the official `openai` npm client, whose
// parsers and stream accumulators are strict about the replies and events
// they accept. Prints one JSON object: for each scenario either what the
// client made of the reply or {"error": text}. Scenario names given as
// arguments run only those, the fault scenarios included.
//
// Environment: GATEWAY_URL (the gateway's base URL, ".../v1"), GATEWAY_TOKEN.
import OpenAI from "openai";

const client = new OpenAI({
  baseURL: process.env.GATEWAY_URL,
  apiKey: process.env.GATEWAY_TOKEN,
  timeout: 15000,
  maxRetries: 0,
});

const user = (text) => [{ role: "user", content: text }];
const customTool = [{ type: "custom", name: "apply_patch" }];
const outputSummary = (response) => response.output.map((o) => [o.type, o.name, o.input]);

const scenarios = {
  async chat() {
    const c = await client.chat.completions.create({ model: "p1/m1", messages: user("hi") });
    return { content: c.choices[0].message.content, finish_reason: c.choices[0].finish_reason };
  },

  async chat_stream() {
    const stream = client.chat.completions.stream({ model: "p1/m1", messages: user("hello") });
    const c = await stream.finalChatCompletion();
    return { content: c.choices[0].message.content, finish_reason: c.choices[0].finish_reason };
  },

  async chat_stream_tool() {
    const stream = client.chat.completions.stream({
      model: "p1/tool",
      messages: user('{"a":1}'),
      tools: [{ type: "function", function: { name: "f", parameters: { type: "object", properties: {} } } }],
    });
    const c = await stream.finalChatCompletion();
    const message = c.choices[0].message;
    return {
      finish_reason: c.choices[0].finish_reason,
      tool_calls: message.tool_calls.map((t) => [t.function.name, t.function.arguments]),
    };
  },

  async responses() {
    const r = await client.responses.create({ model: "p1/m1", input: "hi", instructions: "be nice" });
    return { output_text: r.output_text, output_types: r.output.map((o) => o.type) };
  },

  async responses_stream() {
    const stream = client.responses.stream({ model: "p1/m1", input: "hello" });
    let last_event = null;
    stream.on("event", (e) => {
      last_event = e.type;
    });
    const r = await stream.finalResponse();
    return { output_text: r.output_text, last_event };
  },

  async responses_custom_tool() {
    const r = await client.responses.create({ model: "p1/tool", input: user('{"input":"ab"}'), tools: customTool });
    return { output: outputSummary(r) };
  },

  async responses_stream_custom_tool() {
    const stream = client.responses.stream({ model: "p1/tool", input: user('{"input":"ab"}'), tools: customTool });
    const input_deltas = [];
    stream.on("response.custom_tool_call_input.delta", (e) => input_deltas.push(e.delta));
    const r = await stream.finalResponse();
    return { output: outputSummary(r), input_deltas };
  },

  async responses_native_stream() {
    const stream = client.responses.stream({ model: "p2/m", input: "native" });
    const r = await stream.finalResponse();
    return { output_text: r.output_text };
  },

  async anthropic_chat_stream() {
    const stream = client.chat.completions.stream({
      model: "a/claude",
      messages: [{ role: "system", content: "Be kind." }, ...user("hi there")],
      stream_options: { include_usage: true },
    });
    const c = await stream.finalChatCompletion();
    return {
      content: c.choices[0].message.content,
      finish_reason: c.choices[0].finish_reason,
      total_tokens: c.usage?.total_tokens ?? null,
    };
  },

  async anthropic_responses_stream() {
    const stream = client.responses.stream({ model: "a/claude", input: "hey" });
    const r = await stream.finalResponse();
    return { output_text: r.output_text };
  },
};

// Run only when named: the upstream (model "cut") breaks off mid-stream, and
// the client must fail rather than take part of an answer for the whole.
const faultScenarios = {
  async chat_stream_cut() {
    const stream = client.chat.completions.stream({ model: "p1/cut", messages: user("hi") });
    const c = await stream.finalChatCompletion();
    return { content: c.choices[0].message.content, finish_reason: c.choices[0].finish_reason };
  },
};

const named = process.argv.slice(2);
const chosen = named.length ? named.map((n) => [n, scenarios[n] ?? faultScenarios[n]]) : Object.entries(scenarios);
const results = {};
for (const [name, run] of chosen) {
  try {
    results[name] = await run();
  } catch (e) {
    results[name] = { error: `${e?.constructor?.name ?? "Error"}: ${e?.message ?? e}` };
  }
}
process.stdout.write(JSON.stringify(results) + "\n");
