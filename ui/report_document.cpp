#include "ui/report_document.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <cerrno>

#include "app/private_exception.h"
#include "ui/window_utils.h"

int WriteReportPdf(const std::string& html, const std::string& path, FileAccess access) {
    int pages = 0;
    QBuffer pdf;
    pdf.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&pdf);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(14, 14, 14, 14), QPageLayout::Millimeter);
        writer.setResolution(300);
        writer.setCreator(ToQ(GetProductCaption()));
        QTextDocument document;
        // Laid out for the writer itself, so that the pages counted are the pages printed.
        document.documentLayout()->setPaintDevice(&writer);
        document.setHtml(ToQ(html));
        document.setPageSize(writer.pageLayout().paintRectPixels(writer.resolution()).size());
        pages = document.pageCount();
        writer.setTitle(document.metaInformation(QTextDocument::DocumentTitle));
        document.print(&writer);
    }
    pdf.close();
    if (pdf.data().isEmpty()) throw CPrivateException(CMessageFormatter(EIO));
    // Saved as every file is: whole or not at all, within the umask, links and mode kept.
    WriteFileReplacing(path, std::string_view(pdf.data().constData(), pdf.data().size()), access);
    return pages;
}
