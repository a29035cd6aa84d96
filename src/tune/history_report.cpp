// The page is one fixed template with the run's data pasted into its
// script, so a saved report opens offline in any browser and loads nothing:
// its content security policy allows only the inline style and script. The
// data document has every "<" and "&" escaped as \u003c and \u0026 before it
// arrives here, so stored text can never end the script element; the script
// inserts every text from the data as text, never as markup.
#include "tune/history_report.h"

namespace vez {
namespace {

// Marks where the data document goes. The template contains it once, as the value assigned to the
// script's history constant, so the document has to be one JSON expression.
constexpr std::string_view kPlaceholder = "__HISTORY_DATA__";

// The script scales the chart from the data. Elapsed time maps to x from 65 to 965 over the latest
// event time (1 when every time is 0). Worker counts map to y from 175 up to 45, and byte rates to
// y from 345 up to 225, each against a maximum that is at least 1. The worker line steps only
// where the level changes, taken from data.active or from a workers_start event's data.workers.
// The table shows 200 events per page and hides sample events unless the box is ticked; with 450
// shown, the last page reads 401–450 of 450 events.
constexpr std::string_view kTemplate = R"vezpage(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>vez tuning history</title>
<style>
body{font:16px system-ui,sans-serif;max-width:1100px;margin:2rem auto;padding:0 1rem;color:#172b3a;background:#f6f8fa}
#chart{width:100%;background:#fff;border:1px solid #ccd5dc;border-radius:8px}
#chart text{font-size:12px;fill:#465966}
button{background:#fff;border:1px solid #ccd5dc;border-radius:4px;cursor:pointer}
table{width:100%;border-collapse:collapse}
th,td{text-align:left;border-bottom:1px solid #d7e0e7;padding:4px 6px}
tbody tr:hover{background:#e4f0f6}
#detail{background:#fff;border:1px solid #ccd5dc;padding:8px;white-space:pre-wrap;overflow-wrap:anywhere;max-height:24rem;overflow:auto}
#summary{color:#465966}
.marker{cursor:pointer}
.marker:focus{outline:2px solid #116b99}
h1{font-size:1.5rem;margin-bottom:.25rem}
</style>
</head>
<body>
<h1>Transfer tuning timeline</h1>
<p id="summary"></p>
<p>Worker limits and measured byte progress. Click a decision marker or event to inspect its evidence. An enabled worker may still be connecting or idle.</p>
<svg id="chart" viewBox="0 0 1000 390" role="img" aria-label="Worker count and byte progress over elapsed time"></svg>
<pre id="detail" aria-live="polite">Select an event.</pre>
<label><input type="checkbox" id="samples"> Show measurement events in the table</label>
<p><button id="previous">Previous</button> <span id="page"></span> <button id="next">Next</button></p>
<table><thead><tr><th>Elapsed</th><th>Event</th><th>Reason</th></tr></thead><tbody id="events"></tbody></table>
<script>
"use strict";
const history=__HISTORY_DATA__;
const events=history.events,run=history.run,$=id=>document.getElementById(id);
const data=e=>e.data!==null&&typeof e.data==="object"?e.data:{};
const sec=e=>(Number(e.elapsed_us)||0)/1e6;
const count=e=>Number(data(e).active)||Number(data(e).workers)||0;
document.title="vez transfer "+run.id;
$("summary").textContent=["Transfer "+run.id,run.date,run.status,run.build,
  events.length+" events",run.lost_events+" lost events"].join(" \u00b7 ");

let end=0,maxW=1,maxR=1;
for(const e of events){end=Math.max(end,sec(e));maxW=Math.max(maxW,count(e));}
if(end===0)end=1;
const samples=events.filter(e=>e.kind==="sample"&&data(e).seconds>0&&typeof data(e).bytes==="number");
const rate=e=>Math.max(0,data(e).bytes)/data(e).seconds;
for(const e of samples)maxR=Math.max(maxR,rate(e));
const x=t=>65+900*t/end,wy=n=>175-130*n/maxW,ry=r=>345-120*r/maxR;

function draw(name,attrs,text){
  const n=document.createElementNS("http://www.w3.org/2000/svg",name);
  for(const k in attrs)n.setAttribute(k,attrs[k]);
  if(text!==undefined)n.textContent=text;
  return $("chart").appendChild(n);
}
function inspect(e){$("detail").textContent=JSON.stringify(e,null,2);}
function clickable(n,e,label){
  n.setAttribute("tabindex","0");
  n.setAttribute("role","button");
  n.setAttribute("aria-label",label);
  n.setAttribute("class","marker");
  n.addEventListener("click",()=>inspect(e));
  n.addEventListener("keydown",k=>{if(k.key==="Enter"||k.key===" "){k.preventDefault();inspect(e);}});
}

draw("text",{x:65,y:23},"Enabled worker slots");
draw("text",{x:65,y:212},"Measured byte progress (MB/s; may include buffering, not network capacity)");
for(let i=0;i<=4;i++){
  const t=end*i/4,n=maxW*i/4,r=maxR*i/4;
  draw("line",{x1:x(t),x2:x(t),y1:32,y2:350,stroke:"#e1e7ec"});
  draw("text",{x:x(t),y:377,"text-anchor":"middle"},t.toFixed(2)+"s");
  draw("text",{x:55,y:wy(n),"text-anchor":"end"},String(Math.round(n)));
  draw("text",{x:55,y:ry(r),"text-anchor":"end"},(r/1e6).toFixed(1));
}

const line=[];
let last;
for(const e of events){
  let level;
  if("active" in data(e))level=Number(data(e).active);
  else if(e.kind==="workers_start")level=Number(data(e).workers);
  else continue;
  if(level===last)continue;
  if(line.length)line.push([x(sec(e)),line[line.length-1][1]]);
  line.push([x(sec(e)),wy(level)]);
  last=level;
}
if(line.length){
  line.push([x(end),line[line.length-1][1]]);
  draw("polyline",{points:line.join(" "),fill:"none",stroke:"#116b99","stroke-width":2});
}
draw("polyline",{points:samples.map(e=>[x(sec(e)),ry(rate(e))]).join(" "),fill:"none",stroke:"#218253","stroke-width":2});
if(samples.length===1){
  const s=samples[0];
  clickable(draw("circle",{cx:x(sec(s)),cy:ry(rate(s)),r:4,fill:"#218253"}),s,"Inspect the only measurement");
}
for(const e of events){
  if(e.kind!=="decision"&&e.kind!=="transition")continue;
  clickable(draw("circle",{cx:x(sec(e)),cy:wy(count(e)),r:5,fill:"#b76317"}),e,
    e.kind+" at "+sec(e).toFixed(3)+" seconds");
}

let page=0;
function table(){
  const shown=events.filter(e=>e.kind!=="sample"||$("samples").checked);
  page=Math.max(0,Math.min(page,Math.ceil(shown.length/200)-1));
  const start=page*200,stop=Math.min(start+200,shown.length);
  $("page").textContent=shown.length?start+1+"\u2013"+stop+" of "+shown.length+" events":"No events";
  $("previous").disabled=page===0;
  $("next").disabled=stop>=shown.length;
  $("events").replaceChildren();
  for(const e of shown.slice(start,stop)){
    const row=$("events").insertRow(),button=document.createElement("button");
    button.textContent=String(e.kind);
    button.addEventListener("click",()=>inspect(e));
    row.insertCell().append(sec(e).toFixed(3)+"s");
    row.insertCell().append(button);
    row.insertCell().append(String(data(e).reason||data(e).disposition||""));
  }
}
$("samples").addEventListener("change",()=>{page=0;table();});
$("previous").addEventListener("click",()=>{page--;table();});
$("next").addEventListener("click",()=>{page++;table();});
table();
</script>
</html>
)vezpage";

}  // namespace

// Returns the same static text the renderer fills in, placeholder included, so tests can inspect
// the page without any data document.
std::string_view tuning_history_report_template() { return kTemplate; }

// Copies the template piece by piece, putting `document` in place of each placeholder. Only the
// template's remaining text is searched, so a placeholder spelled inside `document` is copied as
// it stands and never replaced.
std::string render_tuning_history_report(std::string_view document) {
  std::string page;
  // With the single placeholder the page is the template less 16 bytes plus the document, so this
  // reservation is slightly larger than needed and the appends never reallocate.
  page.reserve(kTemplate.size() + document.size());
  std::string_view rest = kTemplate;
  // Each pass consumes the text up to and including one placeholder. The loop stops once `rest`
  // holds none.
  for (;;) {
    size_t at = rest.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    page.append(rest.substr(0, at));
    page.append(document);
    rest.remove_prefix(at + kPlaceholder.size());
  }
  // Appends the tail after the last placeholder, or the whole template when none was found.
  page.append(rest);
  return page;
}

}  // namespace vez
